// AES in CBC mode over OpenSSL EVP with a fixed key and initialisation vector, on whole
// blocks only (padding is the caller's business), and the hexadecimal codec of store lines.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/handlers/store.h"

namespace vek::common::handlers::cipher {

// Decodes hexadecimal text (either case) into bytes appended to `out`. Fails on an odd length
// or a character that is not a hexadecimal digit; `out` is then unspecified.
bool DecodeHex(std::string_view text, std::string& out);
// The same into `out`, which has room for text.size() / 2 bytes.
bool DecodeHexTo(std::string_view text, char* out);
// Appends the lowercase hexadecimal form of `bytes` to `out`, high nibble first.
void AppendHex(std::string_view bytes, std::string& out);

// One AES-CBC cipher. Owns its OpenSSL context; not copyable. Every call starts a fresh chain
// from the fixed initialisation vector. Used by one thread at a time.
class AesCbc {
 public:
  static constexpr std::size_t kBlockSize = 16;

  // `key` of 16, 24 or 32 bytes (AES-128, -192, -256) and a 16-byte `iv`. Fails with the
  // reason (for example "invalid AES key size 5") or the cipher library's error.
  static StoreResult<std::unique_ptr<AesCbc>> New(std::string_view key, std::string_view iv);

  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;

  // Encrypts or decrypts `data` in place; its size must be a multiple of kBlockSize.
  Status Encrypt(std::string& data);
  Status Decrypt(std::string& data);
  // The same on `size` bytes at `data`.
  Status Decrypt(char* data, std::size_t size);

  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
  };
  // Only New can make the pass key.
  class PassKey {
    friend class AesCbc;
    PassKey() = default;
  };
  AesCbc(PassKey, std::unique_ptr<EVP_CIPHER, CipherFree> type, std::string key, std::string iv,
         std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx)
      : type_(std::move(type)), key_(std::move(key)), iv_(std::move(iv)), ctx_(std::move(ctx)) {}

 private:
  Status encryptBlocks(unsigned char* data, std::size_t size);
  Status decryptBlocks(unsigned char* data, std::size_t size);

  std::unique_ptr<EVP_CIPHER, CipherFree> type_;
  std::string key_;
  std::string iv_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  bool keyed_ = false;  // the encryption context holds the key schedule
  // Decryption runs the blocks through AES in ECB mode with a key schedule set up once and
  // chains them itself: no cipher initialisation per entry.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ecb_;
  std::string blocks_;  // the decrypted blocks before chaining
};

}  // namespace vek::common::handlers::cipher
