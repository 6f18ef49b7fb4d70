// Base64 decoding (RFC 4648 standard alphabet, with padding) for the program's modules; the
// cluster client library keeps a decoder of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vek::common {

// Whether line breaks ("\r", "\n") between the symbols are skipped or are illegal symbols.
enum class LineBreaks { kRefused, kSkipped };

// Decodes `text`: groups of four symbols, the last one padded with "=" after two or three
// symbols and with exactly as many "=" as complete it; nothing after the padding. Error: the
// position (byte offset into `text`) of the first illegal byte, or text.size() when the padding
// stops short, or the start of an unpadded incomplete last group.
std::expected<std::string, std::size_t> DecodeBase64(std::string_view text,
                                                     LineBreaks lineBreaks = LineBreaks::kRefused);

}  // namespace vek::common
