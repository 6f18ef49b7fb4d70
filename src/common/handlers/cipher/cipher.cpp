/*
 * Puts encryption between a caller and the line store below it. A write pads the plaintext,
 * encrypts it in place and hands its hexadecimal text down; a read takes a line from the lower
 * layer and undoes those steps in reverse order. Each wrapper builds its cipher in Open, after the
 * lower layer has opened, and keeps it through Close, so a later Open does not build another.
 */
#include "common/handlers/cipher/cipher.h"

#include "log/logger.h"

namespace vek::common::handlers::cipher {
namespace {

// Fixed text: the error messages
StoreResult<std::unique_ptr<AesCbc>> newCipher(std::string_view keyHex, std::string_view ivHex) {
  std::string key, iv;
  if (!DecodeHex(keyHex, key)) return std::unexpected(StoreError::Other("invalid store key"));
  if (!DecodeHex(ivHex, iv)) {
    return std::unexpected(StoreError::Other("invalid initialisation vector"));
  }
  // New checks the byte counts: 32 hexadecimal digits give a 16-byte key and so AES-128, 64 digits
  // give AES-256.
  return AesCbc::New(key, iv);
}

}  // namespace

StoreResult<std::string> EncryptEntry(AesCbc& cipher, std::string_view plaintext) {
  constexpr std::size_t kBlock = AesCbc::kBlockSize;
  // A plaintext of 20 bytes gets 12 more and becomes 32, a line of 64 characters; one of 16 bytes
  // gets 16. There is always a last byte that tells the reader how many to drop.
  const std::size_t pad = kBlock - plaintext.size() % kBlock;  // 1..16
  std::string data;
  data.reserve(plaintext.size() + pad);
  data.append(plaintext);
  data.append(pad, static_cast<char>(pad));
  if (auto s = cipher.Encrypt(data); !s) return std::unexpected(s.error());
  std::string line;
  line.reserve(2 * data.size());
  AppendHex(data, line);
  return line;
}

// Fixed text: the corrupt entry messages
StoreResult<std::size_t> DecryptEntryTo(AesCbc& cipher, std::string_view line, char* out) {
  // DecodeHexTo refuses an odd length, so the odd character goes first: 33 characters are read as
  // 32, giving 16 bytes.
  const std::string_view hex = line.substr(0, line.size() - line.size() % 2);
  if (!DecodeHexTo(hex, out)) {
    return std::unexpected(StoreError::Corrupt("entry is not hexadecimal"));
  }
  const std::size_t size = hex.size() / 2;
  if (size % AesCbc::kBlockSize != 0) {
    return std::unexpected(StoreError::Corrupt(std::string(kIncorrectLength)));
  }
  // An empty line, or one of a single character, gives an empty plaintext. Returning here also
  // keeps out[size - 1] below from reading before the buffer.
  if (size == 0) return 0;
  if (auto s = cipher.Decrypt(out, size); !s) return std::unexpected(s.error());
  const auto pad = static_cast<unsigned char>(out[size - 1]);
  // The count must fit the data, or the subtraction below would wrap around. With 32 bytes ending
  // in the value 12, the plaintext is the first 20.
  if (pad > size) {
    return std::unexpected(StoreError::Corrupt("entry has invalid padding"));
  }
  return size - pad;
}

StoreResult<std::string> DecryptEntry(AesCbc& cipher, std::string_view line) {
  // Half the line's length holds the cipher text, which is decrypted in place and then cut to the
  // plaintext.
  std::string data(line.size() / 2, '\0');
  auto size = DecryptEntryTo(cipher, line, data.data());
  if (!size) return std::unexpected(std::move(size.error()));
  data.resize(*size);
  return data;
}

CipherEntryWriter::CipherEntryWriter(std::unique_ptr<EntryWriter> handler, std::string_view keyHex,
                                     std::string_view ivHex)
    : handler_(std::move(handler)), keyHex_(keyHex), ivHex_(ivHex) {}

// Fixed text: the debug trace messages
Status CipherEntryWriter::Open() {
  log::Debug("Entering");
  Status result = handler_->Open();
  if (result && !cipher_) {
    auto created = newCipher(keyHex_, ivHex_);
    if (created) {
      cipher_ = std::move(*created);
      blkSize_ = AesCbc::kBlockSize;
    } else {
      result = std::unexpected(created.error());
    }
  }
  log::Debug("Exiting with {}", result ? std::string("success") : result.error().Message());
  return result;
}

Status CipherEntryWriter::Close() { return handler_->Close(); }

Status CipherEntryWriter::WriteEntry(std::string_view plaintext) {
  // Fixed text
  if (!cipher_) return std::unexpected(StoreError::Other("cipher layer is not open"));
  auto line = EncryptEntry(*cipher_, plaintext);
  if (!line) return std::unexpected(line.error());
  return handler_->WriteEntry(*line);
}

CipherEntryReader::CipherEntryReader(std::unique_ptr<EntryReader> handler, std::string_view keyHex,
                                     std::string_view ivHex)
    : handler_(std::move(handler)), keyHex_(keyHex), ivHex_(ivHex) {}

Status CipherEntryReader::Open() {
  if (auto opened = handler_->Open(); !opened) return opened;
  if (cipher_) return {};
  auto created = newCipher(keyHex_, ivHex_);
  if (!created) return std::unexpected(created.error());
  cipher_ = std::move(*created);
  blkSize_ = AesCbc::kBlockSize;
  return {};
}

Status CipherEntryReader::Close() { return handler_->Close(); }

StoreResult<std::string> CipherEntryReader::decrypt(StoreResult<std::string> line) {
  // Checked before the cipher, so the lower layer's end-of-store errors reach the caller as they
  // are.
  if (!line) return line;
  // Fixed text
  if (!cipher_) return std::unexpected(StoreError::Other("cipher layer is not open"));
  return DecryptEntry(*cipher_, *line);
}

StoreResult<std::string> CipherEntryReader::ReadEntry(std::int64_t line, int whence) {
  return decrypt(handler_->ReadEntry(line, whence));
}

StoreResult<std::string> CipherEntryReader::ReadNext() { return decrypt(handler_->ReadNext()); }

StoreResult<std::string> CipherEntryReader::ReadPrev() { return decrypt(handler_->ReadPrev()); }

// The returned view points into plain_, so it holds only until the next ScanNext, which may
// overwrite or reallocate that buffer.
StoreResult<std::string_view> CipherEntryReader::ScanNext() {
  auto line = handler_->ScanNext();
  if (!line) return line;
  // Fixed text
  if (!cipher_) return std::unexpected(StoreError::Other("cipher layer is not open"));
  // The plaintext buffer is reused from line to line; it only grows.
  if (plain_.size() < line->size() / 2) plain_.resize(line->size() / 2);
  auto size = DecryptEntryTo(*cipher_, *line, plain_.data());
  if (!size) return std::unexpected(std::move(size.error()));
  return std::string_view(plain_.data(), *size);
}

}  // namespace vek::common::handlers::cipher
