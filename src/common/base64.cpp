/*
 * Turns Base64 text into bytes in one pass, with a lookup table built at compile time. Symbols
 * collect in a group of four, and a full group emits three bytes. The first '=' ends that loop, a
 * second loop counts the padding, and a partial group left over is emitted last.
 */
#include "common/base64.h"

#include <array>

namespace vek::common {
namespace {

// Entries stay -1 for bytes outside the alphabet, '=' included, so the decoder must test for '='
// before it looks here.
constexpr std::array<signed char, 256> kDecode = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  return table;
}();

}  // namespace

std::expected<std::string, std::size_t> DecodeBase64(std::string_view text, LineBreaks lineBreaks) {
  const bool skip = lineBreaks == LineBreaks::kSkipped;
  auto isBreak = [skip](char c) { return skip && (c == '\r' || c == '\n'); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum[4];
  int have = 0;
  std::size_t quantumStart = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (isBreak(static_cast<char>(c))) continue;
    if (c == '=') break;
    if (kDecode[c] < 0) return std::unexpected(i);
    if (have == 0) quantumStart = i;
    quantum[have++] = static_cast<unsigned>(kDecode[c]);
    if (have == 4) {
      out += static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4));
      out += static_cast<char>(((quantum[1] & 0xF) << 4) | (quantum[2] >> 2));
      out += static_cast<char>(((quantum[2] & 0x3) << 6) | quantum[3]);
      have = 0;
    }
  }
  if (i < text.size()) {
    // Padding: only after two or three symbols of a quantum, and then exactly enough of it.
    if (have < 2) return std::unexpected(i);
    // Two symbols need two '=', three need one; a further '=' is reported at its own position.
    const std::size_t need = 4 - static_cast<std::size_t>(have);
    std::size_t got = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (isBreak(c)) continue;
      if (c != '=' || got == need) return std::unexpected(i);
      ++got;
    }
    if (got != need) return std::unexpected(text.size());
  } else if (have != 0) {
    return std::unexpected(quantumStart);  // an unpadded, incomplete last quantum
  }
  // After a full last group have is 0 and nothing is added. "TQ==" leaves 19 and 16: 76 | 1 gives
  // 77, 'M'.
  if (have >= 2) out += static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4));
  if (have == 3) out += static_cast<char>(((quantum[1] & 0xF) << 4) | (quantum[2] >> 2));
  return out;
}

}  // namespace vek::common
