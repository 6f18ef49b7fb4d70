// Base64 decoding for option values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vek::cmd {

// Decodes standard base64 (RFC 4648 alphabet, with padding; line breaks are skipped). One
// trailing line feed of the result is removed. Error: "illegal base64 data at input byte N".
std::expected<std::string, std::string> decode64(std::string_view text);

}  // namespace vek::cmd
