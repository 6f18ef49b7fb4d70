// Server side of the wire format: the 8-byte message header, info request splitting and the
// admin (login/token) message layout. Pure functions, no I/O, safe from any thread.
//
// Header, big-endian: version (1 byte, always 2), type (1 byte), body length (6 bytes, not
// counting the header). Admin body: byte 0 zero, byte 1 result code, byte 2 command, byte 3 field
// count, 12 zero bytes, then fields of (4-byte size = data length + 1, 1-byte id, data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bxsim {

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;
// Largest length the 48-bit field can carry.
inline constexpr std::uint64_t kMaxHeaderLength = (std::uint64_t{1} << 48) - 1;
// Largest body a client reads; answers are never built above this.
inline constexpr std::uint64_t kMaxClientBody = std::uint64_t{1} << 20;

enum class MessageType : std::uint8_t { kInfo = 1, kAdmin = 2, kMessage = 3, kCompressed = 4 };

// Result codes the admin road uses.
namespace result {
inline constexpr std::uint8_t kOk = 0;
inline constexpr std::uint8_t kSecurityNotEnabled = 52;
inline constexpr std::uint8_t kInvalidCommand = 54;
inline constexpr std::uint8_t kInvalidField = 55;
inline constexpr std::uint8_t kInvalidUser = 60;
inline constexpr std::uint8_t kInvalidCredential = 65;
inline constexpr std::uint8_t kExpiredSession = 66;
inline constexpr std::uint8_t kNotAuthenticated = 80;
}  // namespace result

enum class AdminCommand : std::uint8_t { kAuthenticate = 0, kLogin = 20 };

enum class FieldId : std::uint8_t {
  kUser = 0,
  kCredential = 3,
  kClearPassword = 4,
  kSessionToken = 5,
  kSessionTtl = 6,
};

// Size of the admin body before the first field.
inline constexpr std::size_t kAdminPreamble = 16;

struct Header {
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::uint64_t length = 0;
};

// 8 header bytes; `length` is masked to 48 bits.
std::string EncodeHeader(std::uint8_t version, std::uint8_t type, std::uint64_t length);
// Decodes exactly 8 bytes (the caller guarantees the size).
Header DecodeHeader(std::string_view bytes);

// Command names of an info request body: split at line feeds, blanks and carriage returns trimmed
// from each name, empty names skipped. The views point into `body`.
std::vector<std::string_view> SplitInfoRequest(std::string_view body);

struct AdminField {
  FieldId id{};
  std::string data;
};

struct AdminMessage {
  std::uint8_t resultCode = 0;
  std::uint8_t command = 0;
  std::vector<AdminField> fields;

  // First field with that id, or nullptr.
  const AdminField* Find(FieldId id) const;
};

// Parses an admin body (the bytes after the header). Fails with a reason when the body is shorter
// than the preamble, a field runs past the end, a size is 0, or bytes follow the last field.
std::expected<AdminMessage, std::string> ParseAdminBody(std::string_view body);

// A whole admin message, header included.
std::string EncodeAdminMessage(const AdminMessage& message);

// 4-byte big-endian helpers for field data.
std::string EncodeU32(std::uint32_t value);

}  // namespace bxsim
