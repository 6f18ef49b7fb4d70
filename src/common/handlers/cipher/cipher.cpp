#include "common/handlers/cipher/cipher.h"

#include "log/logger.h"

namespace vek::common::handlers::cipher {
namespace {

StoreResult<std::unique_ptr<AesCbc>> newCipher(std::string_view keyHex, std::string_view ivHex) {
  std::string key, iv;
  if (!DecodeHex(keyHex, key)) return std::unexpected(StoreError::Other("invalid store key"));
  if (!DecodeHex(ivHex, iv)) {
    return std::unexpected(StoreError::Other("invalid initialisation vector"));
  }
  return AesCbc::New(key, iv);
}

}  // namespace

StoreResult<std::string> EncryptEntry(AesCbc& cipher, std::string_view plaintext) {
  constexpr std::size_t kBlock = AesCbc::kBlockSize;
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

StoreResult<std::string> DecryptEntry(AesCbc& cipher, std::string_view line) {
  std::string data;
  data.reserve(line.size() / 2);
  if (!DecodeHex(line.substr(0, line.size() - line.size() % 2), data)) {
    return std::unexpected(StoreError::Corrupt("entry is not hexadecimal"));
  }
  if (data.size() % AesCbc::kBlockSize != 0) {
    return std::unexpected(StoreError::Corrupt(std::string(kIncorrectLength)));
  }
  if (data.empty()) return data;
  if (auto s = cipher.Decrypt(data); !s) return std::unexpected(s.error());
  const auto pad = static_cast<unsigned char>(data.back());
  if (pad > data.size()) {
    return std::unexpected(StoreError::Corrupt("entry has invalid padding"));
  }
  data.resize(data.size() - pad);
  return data;
}

CipherEntryWriter::CipherEntryWriter(std::unique_ptr<EntryWriter> handler, std::string_view keyHex,
                                     std::string_view ivHex)
    : handler_(std::move(handler)), keyHex_(keyHex), ivHex_(ivHex) {}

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
  if (!line) return line;
  if (!cipher_) return std::unexpected(StoreError::Other("cipher layer is not open"));
  return DecryptEntry(*cipher_, *line);
}

StoreResult<std::string> CipherEntryReader::ReadEntry(std::int64_t line, int whence) {
  return decrypt(handler_->ReadEntry(line, whence));
}

StoreResult<std::string> CipherEntryReader::ReadNext() { return decrypt(handler_->ReadNext()); }

StoreResult<std::string> CipherEntryReader::ReadPrev() { return decrypt(handler_->ReadPrev()); }

}  // namespace vek::common::handlers::cipher
