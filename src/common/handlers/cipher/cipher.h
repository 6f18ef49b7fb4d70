// The encryption layers of the store: each entry is padded (PKCS#7), encrypted with AES-CBC
// under the build's store key and fixed initialisation vector, and stored as one line of
// lowercase hexadecimal text. Equal plaintexts give equal lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/handlers/cipher/aes_cbc.h"
#include "common/handlers/store.h"
#include "vek/build_settings.h"

namespace vek::common::handlers::cipher {

// Text of the error for cipher text that is not a whole number of blocks.
// Fixed text
inline constexpr std::string_view kIncorrectLength = "entry is incorrect length";

// Pads, encrypts and hex-encodes one plaintext: the line is 32 characters per block, at least
// one block (a plaintext of a multiple of 16 bytes gets a whole block of padding).
StoreResult<std::string> EncryptEntry(AesCbc& cipher, std::string_view plaintext);
// The reverse. A trailing odd character is ignored; fails with "entry is not hexadecimal",
// "entry is incorrect length" (not whole blocks) or "entry has invalid padding" (a padding
// count larger than the data). The padding bytes are not otherwise checked: an altered line
// decrypts to bytes the JSON layer rejects.
StoreResult<std::string> DecryptEntry(AesCbc& cipher, std::string_view line);
// The same into `out`, which has room for line.size() / 2 bytes; returns the plaintext's size.
StoreResult<std::size_t> DecryptEntryTo(AesCbc& cipher, std::string_view line, char* out);

// A byte writer that encrypts each entry and hands the line to the layer below, which it owns.
// Used by one thread at a time.
class CipherEntryWriter final : public EntryWriter {
 public:
  // `keyHex` and `ivHex` are hexadecimal texts; the defaults are the build's store settings.
  explicit CipherEntryWriter(std::unique_ptr<EntryWriter> handler,
                             std::string_view keyHex = build::kStoreKeyHex,
                             std::string_view ivHex = build::kStoreIvHex);

  // Opens the layer below, then creates the cipher once. Returns the lower layer's error, or
  // the key's or cipher library's error (the layer then has no cipher).
  Status Open() override;
  // Closes the layer below and returns its error.
  Status Close() override;
  // Encrypts and passes the line down; fails when the layer is not open.
  Status WriteEntry(std::string_view plaintext) override;
  // The cipher's block size once open (16), else 0.
  std::size_t BlockSize() const { return blkSize_; }

 private:
  std::unique_ptr<EntryWriter> handler_;
  std::string keyHex_;
  std::string ivHex_;
  std::unique_ptr<AesCbc> cipher_;
  std::size_t blkSize_ = 0;
};

// A byte reader that decrypts each line from the layer below, which it owns. Errors of the
// layer below (EOF and BOF included) pass through unchanged, so the end of a store is told
// apart from a bad line; after a bad line the next ReadNext reads the following line.
class CipherEntryReader final : public EntryReader {
 public:
  explicit CipherEntryReader(std::unique_ptr<EntryReader> handler,
                             std::string_view keyHex = build::kStoreKeyHex,
                             std::string_view ivHex = build::kStoreIvHex);

  Status Open() override;
  Status Close() override;
  StoreResult<std::string> ReadEntry(std::int64_t line, int whence) override;
  StoreResult<std::string> ReadNext() override;
  StoreResult<std::string> ReadPrev() override;
  // Decrypts the lines of the layer below's scan into a buffer reused from line to line.
  StoreResult<std::string_view> ScanNext() override;
  std::size_t BlockSize() const { return blkSize_; }

 private:
  StoreResult<std::string> decrypt(StoreResult<std::string> line);

  std::unique_ptr<EntryReader> handler_;
  std::string keyHex_;
  std::string ivHex_;
  std::unique_ptr<AesCbc> cipher_;
  std::size_t blkSize_ = 0;
  std::string plain_;  // ScanNext's plaintext
};

}  // namespace vek::common::handlers::cipher
