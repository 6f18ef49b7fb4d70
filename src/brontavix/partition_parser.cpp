/*
 * Turns a node's text answer into owners in a partition map. The parser walks the buffer from left
 * to right with offset_ as its cursor: parse reads the generation first and then cuts the replicas
 * line into entries. parseEntry decodes and checks the bitmaps of one namespace, and once they
 * have all passed, apply writes them replica by replica. A bad bitmap therefore leaves its
 * namespace as it was. The base64 decoder is strict about length, alphabet and padding, and the
 * bitmap size check relies on its exact output length.
 */
#include "brontavix/partition_parser.h"

#include <array>
#include <charconv>

#include "brontavix/logger.h"
#include "brontavix/node.h"

namespace brontavix {
namespace {

constexpr std::size_t kMaxNamespaceLength = 31;
constexpr std::size_t kQuotedAnswerBytes = 200;

std::unexpected<Error> parseError(const std::string& text) {
  return std::unexpected(newError(ResultCode::PARSE_ERROR, text));
}

// The whole text must be one number: an empty text, trailing characters as in "12a", or a value
// beyond 64 bits gives nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  // -1 marks characters outside the alphabet. The entries must be signed for this, as 0 is the
  // valid value of 'A'.
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last group, at most two characters.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        // A padding character still shifts the group by six bits, so that the data bits end up in
        // the same place as in an unpadded group.
        group <<= 6;
        continue;
      }
      // A data character after '=' is refused, as in "AB=C".
      if (pad > 0) return std::nullopt;
      const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // The group holds 24 bits, and each '=' drops one output byte. For "gA==" the values are 32
    // and 0, the group is 32 << 18 = 0x800000, and the single byte written is 0x80.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

// Fixed text
Status partitionParser::expectName(std::string_view name) {
  // The name has to start exactly at offset_ and run up to the next tab. The cursor moves past the
  // tab on a match and stays put on a failure.
  const std::size_t tab = buffer_.find('\t', offset_);
  if (tab == std::string_view::npos || buffer_.substr(offset_, tab - offset_) != name) {
    return parseError("Failed to find `" + std::string(name) + "`");
  }
  offset_ = tab + 1;
  return {};
}

// Fixed text: info keys and parse error messages
Status partitionParser::parse() {
  if (buffer_.empty()) return parseError("Partition info is empty");
  if (auto done = expectName("partition-generation"); !done) return done;
  std::size_t nl = buffer_.find('\n', offset_);
  if (nl == std::string_view::npos) nl = buffer_.size();
  const auto gen = parseDecimal(buffer_.substr(offset_, nl - offset_));
  if (!gen) return parseError("Failed to find partition-generation value");
  generation_ = *gen;
  // When no newline follows the generation, nl is the buffer size. The clamp then keeps the cursor
  // at the end of the buffer, where the search for "replicas" fails with its normal error.
  offset_ = std::min(nl + 1, buffer_.size());

  if (auto done = expectName("replicas"); !done) return done;
  std::size_t end = buffer_.find('\n', offset_);
  if (end == std::string_view::npos) end = buffer_.size();
  const std::string_view replicas = buffer_.substr(offset_, end - offset_);
  std::size_t pos = 0;
  // A trailing ';' ends the loop without a further entry, but an empty entry between two
  // separators reaches parseEntry and fails there. An empty replicas value has no entries and
  // succeeds.
  while (pos < replicas.size()) {
    std::size_t next = replicas.find(';', pos);
    if (next == std::string_view::npos) next = replicas.size();
    if (auto done = parseEntry(replicas.substr(pos, next - pos)); !done) return done;
    pos = next + 1;
  }
  offset_ = end;
  return {};
}

// Fixed text: the parse error messages
Status partitionParser::parseEntry(std::string_view entry) {
  const std::size_t colon = entry.find(':');
  // Without a colon this is the whole entry, which the error message then quotes.
  const std::string_view nsText = entry.substr(0, colon);
  if (colon == std::string_view::npos || nsText.empty() || nsText.size() > kMaxNamespaceLength) {
    return parseError("Invalid partition namespace `" + std::string(nsText) + "` response: `" +
                      std::string(buffer_.substr(0, kQuotedAnswerBytes)) + "`");
  }
  const std::string ns(nsText);
  std::string_view rest = entry.substr(colon + 1);

  // The next comma-separated token of the entry.
  auto token = [&rest](bool& present) {
    // present tells a token that is missing because the entry has ended from one that is empty
    // between two commas. The bitmap loop refuses both.
    present = !rest.empty();
    const std::size_t comma = rest.find(',');
    const std::string_view t = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    return t;
  };
  bool present = false;
  const auto regime = parseDecimal(token(present));
  if (!regime) return parseError("Failed to parse regime value");
  const auto count = parseDecimal(token(present));
  if (!count || *count < 0) return parseError("Failed to find replica count value");

  // Every bitmap is decoded before the map changes; the table count is bounded by the answer.
  std::vector<std::vector<std::uint8_t>> bitmaps;
  for (std::int64_t r = 0; r < *count; ++r) {
    const std::string_view text = token(present);
    if (!present || text.empty()) {
      return parseError("Empty partition id for namespace `" + ns + "` response: `" +
                        std::string(buffer_.substr(0, kQuotedAnswerBytes)) + "`");
    }
    auto bitmap = DecodeBase64(text);
    if (!bitmap) return parseError("Failed to decode partition bitmap value");
    // apply indexes the bitmap without a bounds check, up to byte 4095 >> 3 = 511, so a bitmap of
    // another size must not get past this point.
    if (bitmap->size() != kPartitionBitmapBytes) {
      return parseError("Partition bitmap for namespace `" + ns + "` has " +
                        std::to_string(bitmap->size()) + " bytes, expected " +
                        std::to_string(kPartitionBitmapBytes));
    }
    bitmaps.push_back(std::move(*bitmap));
  }

  auto it = pmap_.find(ns);
  if (it == pmap_.end()) {
    // A new namespace counts as strong-consistency when its entry carries a non-zero regime.
    it = pmap_.emplace(ns, Partitions::New(bitmaps.size(), *regime != 0)).first;
  } else if (it->second.Replicas.size() != bitmaps.size()) {
    Logger::Default().LogLazy(LogLevel::kInfo, [&] {
      return "Namespace `" + ns + "` replication factor changed from `" +
             std::to_string(it->second.Replicas.size()) + "` to `" +
             std::to_string(bitmaps.size()) + "` ";
    });
    // The tables must match the bitmap count before the loop below, because apply indexes Replicas
    // by replica number.
    it->second.setReplicaCount(bitmaps.size());
  }
  for (std::size_t r = 0; r < bitmaps.size(); ++r) apply(ns, *regime, r, bitmaps[r]);
  return {};
}

void partitionParser::apply(const std::string& ns, std::int64_t regime, std::size_t replica,
                            const std::vector<std::uint8_t>& bitmap) {
  Partitions& parts = pmap_[ns];
  // A map handed in from elsewhere may be short; it is made whole before it is written.
  if (parts.regimes.size() < static_cast<std::size_t>(partitionCount_)) {
    parts.regimes.resize(partitionCount_, 0);
  }
  auto& table = parts.Replicas[replica];
  if (table.size() < static_cast<std::size_t>(partitionCount_)) table.resize(partitionCount_);
  for (int p = 0; p < partitionCount_; ++p) {
    // The highest bit of a byte stands for its lowest partition. Partition 10 is in byte 10 >> 3 =
    // 1 under mask 0x80 >> 2 = 0x20.
    if ((bitmap[p >> 3] & (0x80 >> (p & 7))) == 0) continue;
    std::int64_t& stored = parts.regimes[p];
    // Regime 0 skips the age check. Otherwise a claim with regime 3 on a partition stored at 5 is
    // ignored, while an equal regime is accepted, which lets the later replicas of an entry pass
    // after replica 0 has raised the stored value.
    if (regime != 0 && regime < stored) {
      // The flag belongs to the parser, so one answer logs at most one stale regime, however many
      // partitions or namespaces are affected.
      if (!regimeError_) {
        regimeError_ = true;
        // Fixed text
        Logger::Default().LogLazy(LogLevel::kInfo, [&] {
          return (node_ ? node_->String() : std::string("<nil>")) + " regime(" +
                 std::to_string(regime) + ") < old regime(" + std::to_string(stored) + ")";
        });
      }
      continue;
    }
    if (regime > stored) stored = regime;
    std::shared_ptr<Node>& owner = table[p];
    // This has to happen before the slot is overwritten, as the previous owner is reached through
    // it. A node that already owns the partition keeps its generation.
    if (owner && owner != node_) owner->SetPartitionGeneration(-1);
    owner = node_;
  }
}

}  // namespace brontavix
