/*
 * Copies, resets, sums and converts the counters of one node as a set. A single table pairs each
 * JSON key with a member pointer, and the loops below run over it, so a counter left out of the
 * table would be skipped by all of them. No operation holds the locks of two records at once.
 * Increments made directly on a counter do not take the lock and rely on the counter being atomic.
 */
#include "brontavix/node_stats.h"

#include <array>
#include <charconv>
#include <utility>

namespace brontavix {
namespace {

using Member = nodeStats::Counter nodeStats::*;

// Fixed text: the JSON keys of node statistics
constexpr std::array<std::pair<std::string_view, Member>, 12> kFields = {{
    {"connections-attempts", &nodeStats::ConnectionsAttempts},
    {"connections-successful", &nodeStats::ConnectionsSuccessful},
    {"connections-failed", &nodeStats::ConnectionsFailed},
    {"connections-pool-empty", &nodeStats::ConnectionsPoolEmpty},
    {"open-connections", &nodeStats::ConnectionsOpen},
    {"closed-connections", &nodeStats::ConnectionsClosed},
    {"tends-total", &nodeStats::TendsTotal},
    {"tends-successful", &nodeStats::TendsSuccessful},
    {"tends-failed", &nodeStats::TendsFailed},
    {"partition-map-updates", &nodeStats::PartitionMapUpdates},
    {"node-added-count", &nodeStats::NodeAdded},
    {"node-removed-count", &nodeStats::NodeRemoved},
}};

// Fixed text
std::unexpected<Error> parseError(std::string_view what) {
  return std::unexpected(
      newError(ResultCode::PARSE_ERROR, "invalid node statistics JSON: " + std::string(what)));
}

void skipSpace(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) {
    ++pos;
  }
}

}  // namespace

nodeStats::nodeStats(const nodeStats& other) { other.clone(*this); }

nodeStats& nodeStats::operator=(const nodeStats& other) {
  // Cloning a record onto itself would load and store the same counter, and could drop an
  // increment made in between.
  if (this != &other) other.clone(*this);
  return *this;
}

nodeStats nodeStats::getAndReset() {
  std::lock_guard lock(mu_);
  nodeStats copy;
  // The exchange reads and clears in one step, so a concurrent increment lands either in the copy
  // or in the counter that stays.
  for (const auto& [key, member] : kFields) (copy.*member).store((this->*member).exchange(0));
  return copy;
}

void nodeStats::clone(nodeStats& target) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, member] : kFields) (target.*member).store((this->*member).load());
}

void nodeStats::aggregate(const nodeStats& other) {
  // Copying first means that other's lock is released before this one is taken. Two records can
  // thus aggregate each other without deadlock, and a record can be added to itself.
  const nodeStats copy(other);
  std::lock_guard lock(mu_);
  for (const auto& [key, member] : kFields) (this->*member).fetch_add((copy.*member).load());
}

std::string nodeStats::MarshalJSON() const {
  const nodeStats copy(*this);
  std::string out = "{";
  for (const auto& [key, member] : kFields) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string((copy.*member).load());
  }
  return out + "}";
}

// Fixed text: the parse error messages
Status nodeStats::UnmarshalJSON(std::string_view s) {
  std::size_t pos = 0;
  skipSpace(s, pos);
  if (pos >= s.size() || s[pos] != '{') return parseError("expected '{'");
  ++pos;
  skipSpace(s, pos);
  // An empty object is accepted only here; after a comma a key must follow, so {"tends-total":1,}
  // fails.
  if (pos < s.size() && s[pos] == '}') return {};
  for (;;) {
    skipSpace(s, pos);
    if (pos >= s.size() || s[pos] != '"') return parseError("expected a key");
    const std::size_t end = s.find('"', pos + 1);
    if (end == std::string_view::npos) return parseError("unterminated key");
    const std::string_view key = s.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    skipSpace(s, pos);
    if (pos >= s.size() || s[pos] != ':') return parseError("expected ':'");
    ++pos;
    skipSpace(s, pos);
    std::int64_t value = 0;
    // Parsing stops at the first character that is not a digit: 1.5 stores 1 and then fails at the
    // point. Counters stored before a failure keep their new values.
    auto [ptr, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), value);
    if (ec != std::errc()) return parseError("expected an integer for " + std::string(key));
    pos = static_cast<std::size_t>(ptr - s.data());
    Member member = nullptr;
    for (const auto& [k, m] : kFields) {
      if (k == key) member = m;
    }
    if (member == nullptr) return parseError("unknown key " + std::string(key));
    (this->*member).store(value);
    skipSpace(s, pos);
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < s.size() && s[pos] == '}') return {};
    return parseError("expected ',' or '}'");
  }
}

}  // namespace brontavix
