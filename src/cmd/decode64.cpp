/*
 * Decodes base64 option text and reports the position of bad input.
 */
#include "cmd/decode64.h"

#include <fmt/format.h>

#include "common/base64.h"

namespace vek::cmd {

std::expected<std::string, std::string> decode64(std::string_view text) {
  auto decoded = common::DecodeBase64(text, common::LineBreaks::kSkipped);
  if (!decoded) {
    // Fixed text
    return std::unexpected(fmt::format("illegal base64 data at input byte {}", decoded.error()));
  }
  // Testing for empty first keeps back() defined; a result ending in two line feeds keeps one.
  if (!decoded->empty() && decoded->back() == '\n') decoded->pop_back();
  return std::move(*decoded);
}

}  // namespace vek::cmd
