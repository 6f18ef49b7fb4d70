#include "common/handlers/cipher/aes_cbc.h"

#include <openssl/err.h>

#include <climits>

namespace vek::common::handlers::cipher {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

StoreError sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return StoreError::Other(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return StoreError::Other(fmt::format("{}: {}", what, text));
}

}  // namespace

bool DecodeHex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  std::size_t at = out.size();
  out.resize(at + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[at++] = static_cast<char>((hi << 4) | lo);
  }
  return true;
}

void AppendHex(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (unsigned char b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 0xF];
  }
}

StoreResult<std::unique_ptr<AesCbc>> AesCbc::New(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* type = nullptr;
  switch (key.size()) {
    case 16:
      type = EVP_aes_128_cbc();
      break;
    case 24:
      type = EVP_aes_192_cbc();
      break;
    case 32:
      type = EVP_aes_256_cbc();
      break;
    default:
      return std::unexpected(StoreError::Other(fmt::format("invalid AES key size {}", key.size())));
  }
  if (iv.size() != kBlockSize) {
    return std::unexpected(StoreError::Other(
        fmt::format("invalid initialisation vector size {}, want {}", iv.size(), kBlockSize)));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(sslError("cannot create the cipher context"));
  return std::make_unique<AesCbc>(PassKey{}, type, std::string(key), std::string(iv),
                                  std::move(ctx));
}

Status AesCbc::Encrypt(std::string& data) { return run(data, true); }

Status AesCbc::Decrypt(std::string& data) { return run(data, false); }

Status AesCbc::run(std::string& data, bool encrypt) {
  if (data.size() % kBlockSize != 0 || data.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(StoreError::Other("data is not a whole number of blocks"));
  }
  auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  auto* iv = reinterpret_cast<const unsigned char*>(iv_.data());
  if (EVP_CipherInit_ex(ctx_.get(), type_, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return std::unexpected(sslError("cannot start the cipher"));
  }
  // The store pads its plaintext itself; OpenSSL must neither add nor check padding.
  EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
  if (data.empty()) return {};
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  int outLen = 0;
  if (EVP_CipherUpdate(ctx_.get(), bytes, &outLen, bytes, static_cast<int>(data.size())) != 1) {
    return std::unexpected(sslError("cipher failed"));
  }
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), bytes + outLen, &finalLen) != 1 ||
      static_cast<std::size_t>(outLen + finalLen) != data.size()) {
    return std::unexpected(sslError("cipher failed"));
  }
  return {};
}

}  // namespace vek::common::handlers::cipher
