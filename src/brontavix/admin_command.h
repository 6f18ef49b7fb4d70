// The admin message layout: building login and token requests, reading their answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brontavix/client_policy.h"
#include "brontavix/error.h"

namespace brontavix {

// Admin commands.
inline constexpr std::uint8_t kAdminAuthenticate = 0;
inline constexpr std::uint8_t kAdminLogin = 20;

// Field identifiers.
inline constexpr std::uint8_t kFieldUser = 0;
inline constexpr std::uint8_t kFieldCredential = 3;
inline constexpr std::uint8_t kFieldClearPassword = 4;
inline constexpr std::uint8_t kFieldSessionToken = 5;
inline constexpr std::uint8_t kFieldSessionTTL = 6;

// Protocol header (8) plus admin header (16).
inline constexpr std::size_t kAdminHeaderSize = 24;

// Writes one admin request into a byte buffer, growing it when the request does not fit. The
// buffer is borrowed; the writer is used by one thread for one request.
class AdminCommand {
 public:
  explicit AdminCommand(std::vector<std::uint8_t>& buffer) : buf_(buffer) {}

  // Starts a request: the admin header with `command` and `fieldCount`.
  void writeHeader(std::uint8_t command, std::uint8_t fieldCount);
  // Appends one field: size (data length + 1, 4 bytes), identifier, data.
  void writeField(std::uint8_t id, std::span<const std::uint8_t> data);
  void writeField(std::uint8_t id, std::string_view data) {
    writeField(id, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Writes the protocol header (version 2, type 2, length of what follows) and returns the
  // request bytes, a view into the buffer.
  std::span<const std::uint8_t> finish();

 private:
  // Grows the buffer to at least `need` bytes, wiping the storage it leaves.
  void grow(std::size_t need);

  std::vector<std::uint8_t>& buf_;
  std::size_t size_ = 0;
};

// Builds the full login request for policy.AuthMode into `buffer`; returns its bytes (a view
// into the buffer). Fails with INVALID_COMMAND "Invalid ClientPolicy.AuthMode." for an unknown
// mode.
std::expected<std::span<const std::uint8_t>, Error> BuildLoginRequest(
    std::vector<std::uint8_t>& buffer, const ClientPolicy& policy, std::string_view hashedPassword);
// Builds the token request: the user field unless the mode is PKI, then the token.
std::span<const std::uint8_t> BuildAuthenticateRequest(std::vector<std::uint8_t>& buffer,
                                                       const ClientPolicy& policy,
                                                       std::span<const std::uint8_t> token);

// The 24 bytes that start every admin answer.
struct AdminAnswerHeader {
  std::uint64_t length = 0;  // body length from the protocol header
  ResultCode resultCode = ResultCode::OK;
  std::uint8_t command = 0;
  std::uint8_t fieldCount = 0;
  // Bytes of the field area that follow the 24 bytes: length - 16, 0 when the length is
  // smaller.
  std::uint64_t fieldArea() const { return length > 16 ? length - 16 : 0; }
};
AdminAnswerHeader DecodeAdminAnswer(std::span<const std::uint8_t, kAdminHeaderSize> bytes);

// What a login answer's field area holds.
struct LoginFields {
  std::optional<std::vector<std::uint8_t>> token;
  std::optional<std::uint32_t> ttlSeconds;
  // A field ran past the end of the area; walking stopped there.
  bool truncated = false;
};
// Walks `fieldCount` fields of `area`, keeping the token (5) and the lifetime (6), skipping
// others. Never reads outside `area`.
LoginFields ParseLoginFields(std::span<const std::uint8_t> area, std::uint8_t fieldCount);

}  // namespace brontavix
