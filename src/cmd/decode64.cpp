#include "cmd/decode64.h"

#include <fmt/format.h>

#include <array>

namespace vek::cmd {
namespace {

constexpr std::array<signed char, 256> kDecode = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}();

}  // namespace

std::expected<std::string, std::string> decode64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum[4];
  int have = 0;
  std::size_t quantumStart = 0;
  std::size_t i = 0;
  auto illegal = [](std::size_t at) {
    return std::unexpected(fmt::format("illegal base64 data at input byte {}", at));
  };
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    if (kDecode[c] < 0) return illegal(i);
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
    if (have < 2) return illegal(i);
    std::size_t need = 4 - static_cast<std::size_t>(have);
    std::size_t got = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=' || got == need) return illegal(i);
      ++got;
    }
    if (got != need) return illegal(text.size());
  } else if (have != 0) {
    return illegal(quantumStart);  // an unpadded, incomplete last quantum
  }
  if (have >= 2) out += static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4));
  if (have == 3) out += static_cast<char>(((quantum[1] & 0xF) << 4) | (quantum[2] >> 2));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vek::cmd
