/*
 * Lays out admin requests as bytes and reads the header and fields of their answers. A Build
 * function drives one AdminCommand over the caller's buffer: writeHeader first, then one
 * writeField for each announced field, then finish, which can fill in the length only once the
 * fields are in. size_ marks the end of the request, while the buffer may be longer and hold older
 * bytes. On the way back, the fieldCount from DecodeAdminAnswer tells ParseLoginFields how many
 * fields to walk.
 */
#include "brontavix/admin_command.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "brontavix/types/message.h"

namespace brontavix {

void AdminCommand::grow(std::size_t need) {
  if (buf_.size() >= need) return;
  // The fields already written may be credentials: they are copied over and the old storage is
  // wiped before it is freed.
  std::vector<std::uint8_t> grown(need);
  // The order matters: copy, wipe, swap. After the swap buf_ names the new storage, and the old
  // one is freed on return.
  std::copy(buf_.begin(), buf_.end(), grown.begin());
  if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
  buf_.swap(grown);
}

void AdminCommand::writeHeader(std::uint8_t command, std::uint8_t fieldCount) {
  grow(kAdminHeaderSize);
  // A reused buffer still holds earlier bytes, so the header bytes that are not set below must be
  // cleared here.
  std::fill(buf_.begin(), buf_.begin() + kAdminHeaderSize, 0);
  buf_[10] = command;
  buf_[11] = fieldCount;
  size_ = kAdminHeaderSize;
}

void AdminCommand::writeField(std::uint8_t id, std::span<const std::uint8_t> data) {
  // A user name of 2 bytes takes 5 + 2 = 7 bytes and gets the size 3, as the size counts the
  // identifier but not its own 4 bytes.
  const std::size_t need = size_ + 5 + data.size();
  grow(need);
  const auto len = static_cast<std::uint32_t>(data.size() + 1);
  buf_[size_] = static_cast<std::uint8_t>(len >> 24);
  buf_[size_ + 1] = static_cast<std::uint8_t>(len >> 16);
  buf_[size_ + 2] = static_cast<std::uint8_t>(len >> 8);
  buf_[size_ + 3] = static_cast<std::uint8_t>(len);
  buf_[size_ + 4] = id;
  std::copy(data.begin(), data.end(), buf_.begin() + static_cast<std::ptrdiff_t>(size_ + 5));
  size_ = need;
}

std::span<const std::uint8_t> AdminCommand::finish() {
  types::MessageHeader h;
  h.Type = static_cast<std::uint8_t>(types::MessageType::kAdmin);
  // The length leaves out the 8 header bytes: a request of 96 bytes carries 88. The returned view
  // holds only until the buffer grows or is freed.
  h.SetLength(size_ - types::kHeaderSize);
  h.Write(buf_.data());
  return std::span<const std::uint8_t>(buf_.data(), size_);
}

std::expected<std::span<const std::uint8_t>, Error> BuildLoginRequest(
    std::vector<std::uint8_t>& buffer, const ClientPolicy& policy,
    std::string_view hashedPassword) {
  AdminCommand cmd(buffer);
  switch (policy.AuthMode) {
    case AuthMode::INTERNAL:
      cmd.writeHeader(kAdminLogin, 2);
      cmd.writeField(kFieldUser, policy.User);
      cmd.writeField(kFieldCredential, hashedPassword);
      break;
    case AuthMode::EXTERNAL:
      cmd.writeHeader(kAdminLogin, 3);
      cmd.writeField(kFieldUser, policy.User);
      cmd.writeField(kFieldCredential, hashedPassword);
      cmd.writeField(kFieldClearPassword, policy.Password);
      break;
    case AuthMode::PKI:
      cmd.writeHeader(kAdminLogin, 0);
      break;
    default:
      // Fixed text
      return std::unexpected(
          newError(ResultCode::INVALID_COMMAND, "Invalid ClientPolicy.AuthMode."));
  }
  return cmd.finish();
}

std::span<const std::uint8_t> BuildAuthenticateRequest(std::vector<std::uint8_t>& buffer,
                                                       const ClientPolicy& policy,
                                                       std::span<const std::uint8_t> token) {
  AdminCommand cmd(buffer);
  if (policy.AuthMode == AuthMode::PKI) {
    cmd.writeHeader(kAdminAuthenticate, 1);
  } else {
    cmd.writeHeader(kAdminAuthenticate, 2);
    cmd.writeField(kFieldUser, policy.User);
  }
  cmd.writeField(kFieldSessionToken, token);
  return cmd.finish();
}

AdminAnswerHeader DecodeAdminAnswer(std::span<const std::uint8_t, kAdminHeaderSize> bytes) {
  AdminAnswerHeader h;
  auto decoded = types::DecodeHeader(bytes);
  // A header that does not decode gives length 0, so fieldArea() is 0 as well; the admin bytes are
  // still read.
  h.length = decoded ? decoded->Length() : 0;
  h.resultCode = static_cast<ResultCode>(bytes[9]);
  h.command = bytes[10];
  h.fieldCount = bytes[11];
  return h;
}

LoginFields ParseLoginFields(std::span<const std::uint8_t> area, std::uint8_t fieldCount) {
  LoginFields out;
  std::size_t off = 0;
  for (int i = 0; i < fieldCount; ++i) {
    // off never passes area.size(), so the subtraction cannot wrap.
    if (area.size() - off < 5) {
      out.truncated = true;
      break;
    }
    // The bytes 00 00 00 05 06 00 00 0E 10 give size 5, dataLen 4 and a ttlSeconds of 3600.
    const std::uint32_t size = (std::uint32_t{area[off]} << 24) |
                               (std::uint32_t{area[off + 1]} << 16) |
                               (std::uint32_t{area[off + 2]} << 8) | std::uint32_t{area[off + 3]};
    const std::uint8_t id = area[off + 4];
    off += 5;
    // The size counts the identifier byte; a size of 0 is malformed.
    if (size == 0 || size - 1 > area.size() - off) {
      out.truncated = true;
      break;
    }
    const std::size_t dataLen = size - 1;
    auto data = area.subspan(off, dataLen);
    // A repeated token field replaces the earlier one.
    if (id == kFieldSessionToken) {
      out.token.emplace(data.begin(), data.end());
    } else if (id == kFieldSessionTTL && dataLen >= 4) {
      out.ttlSeconds = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                       (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    }
    off += dataLen;
  }
  return out;
}

}  // namespace brontavix
