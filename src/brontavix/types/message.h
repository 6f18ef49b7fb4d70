// The 8-byte protocol header that starts every message, and a message with its body.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brontavix::types {

// Message types of the header's Type field.
enum class MessageType : std::uint8_t {
  kInfo = 1,        // text commands and their answers
  kAdmin = 2,       // login and security commands
  kMessage = 3,     // record commands
  kCompressed = 4,  // a zlib-compressed message
};

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;
// The largest body an answer may announce: 1 MiB.
inline constexpr std::size_t kMaxMessageBody = 1048576;

// The protocol header: version, type and the 48-bit big-endian body length (the 8 header bytes
// are not counted). A plain value.
struct MessageHeader {
  std::uint8_t Version = kProtocolVersion;
  std::uint8_t Type = static_cast<std::uint8_t>(MessageType::kInfo);
  std::array<std::uint8_t, 6> DataLen{};

  // The body length stored in DataLen.
  std::uint64_t Length() const {
    std::uint64_t n = 0;
    for (std::uint8_t b : DataLen) n = (n << 8) | b;
    return n;
  }
  // Stores `n` (its low 48 bits) into DataLen.
  void SetLength(std::uint64_t n) {
    for (int i = 5; i >= 0; --i) {
      DataLen[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
      n >>= 8;
    }
  }
  // Writes the 8 header bytes into `out`, which holds at least 8 bytes.
  void Write(std::uint8_t* out) const {
    out[0] = Version;
    out[1] = Type;
    for (std::size_t i = 0; i < DataLen.size(); ++i) out[2 + i] = DataLen[i];
  }
  // The header as one 64-bit word: version << 56 | type << 48 | length.
  std::uint64_t Word() const {
    return (std::uint64_t{Version} << 56) | (std::uint64_t{Type} << 48) | Length();
  }
};

// Decodes a header from the first 8 bytes of `bytes`. Fails, with the reason as text, when fewer
// than 8 bytes are given. Version and type are not checked.
inline std::expected<MessageHeader, std::string> DecodeHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    // Fixed text
    return std::unexpected("message header needs " + std::to_string(kHeaderSize) + " bytes, got " +
                           std::to_string(bytes.size()));
  }
  MessageHeader h;
  h.Version = bytes[0];
  h.Type = bytes[1];
  for (std::size_t i = 0; i < h.DataLen.size(); ++i) h.DataLen[i] = bytes[2 + i];
  return h;
}

// A header and its body. A plain value owned by the one thread that made it.
struct Message {
  MessageHeader header;
  std::vector<std::uint8_t> Data;

  Message() = default;
  explicit Message(MessageType type) { header.Type = static_cast<std::uint8_t>(type); }

  // The header's body length.
  std::uint64_t Length() const { return header.Length(); }

  // Stores the length of Data into the header and returns header and body as one byte string.
  std::vector<std::uint8_t> Serialize() {
    header.SetLength(Data.size());
    std::vector<std::uint8_t> out(kHeaderSize + Data.size());
    header.Write(out.data());
    std::copy(Data.begin(), Data.end(), out.begin() + kHeaderSize);
    return out;
  }

  // Makes Data exactly `n` bytes long, with a new zero-filled buffer when the size changes. Fails
  // without change, with the message text, when n is above kMaxMessageBody.
  std::expected<void, std::string> Resize(std::uint64_t n) {
    if (n > kMaxMessageBody) {
      // Fixed text
      return std::unexpected(
          "Requested new buffer size is invalid. Requested: " + std::to_string(n) +
          ", allowed: 0.." + std::to_string(kMaxMessageBody));
    }
    if (n != Data.size()) Data = std::vector<std::uint8_t>(static_cast<std::size_t>(n));
    return {};
  }
};

}  // namespace brontavix::types
