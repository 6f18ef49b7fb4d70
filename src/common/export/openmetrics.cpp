/*
 * Turns entries into OpenMetrics text in two phases. Add runs an entry through a table of families
 * and hands each figure to sample, which finds or creates the series, refuses a time that does not
 * advance, and appends one line to that series' buffer; a full buffer moves to the shared spool as
 * a chunk. Write later walks the families in index order and, for each series, replays its spooled
 * chunks before the lines still in its buffer. One family index ties this together: it selects the
 * definition, the name and the map of series.
 */
#include "common/export/openmetrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>

#include "common/metric_families.h"

namespace vek::common::exports {
namespace {

namespace m = metrics;

// What a family shows of an entry (or of one namespace of it); -1 means no sample. The
// cluster's figures are taken from MeasuredFiguresOf, so a failed measurement has none.
struct FamilyDef {
  // Refers to the family instead of copying it, so that object must outlive the table.
  const m::Family& family;
  bool perNamespace;
  // A plain function pointer, to which the captureless lambdas below convert. The per-namespace
  // getters dereference the last argument unchecked, so it may be null only where perNamespace is
  // false.
  std::int64_t (*value)(const Entry&, const MeasuredFigures&, const NamespaceEntry*);
};

// The entry figures of /metrics, in its order. The entry's time has a family of its own, whose
// value is written as the timestamp is.
const std::array<FamilyDef, 8> kFamilies{{
    {m::kNamespaceUniqueDataBytes, true,
     [](const Entry&, const MeasuredFigures&, const NamespaceEntry* ns) {
       return ns->UniqueDataBytes;
     }},
    {m::kNamespaceMasterObjects, true,
     [](const Entry&, const MeasuredFigures&, const NamespaceEntry* ns) {
       return ns->MasterObjects;
     }},
    {m::kClusterUniqueDataBytes, false,
     [](const Entry&, const MeasuredFigures& f, const NamespaceEntry*) {
       return f.totalUniqueDataBytes;
     }},
    {m::kClusterMasterObjects, false,
     [](const Entry&, const MeasuredFigures& f, const NamespaceEntry*) {
       return f.totalMasterObjects;
     }},
    {m::kClusterNodes, false,
     [](const Entry& e, const MeasuredFigures&, const NamespaceEntry*) { return e.NodeCount; }},
    {m::kClusterGeneration, false,
     [](const Entry& e, const MeasuredFigures&, const NamespaceEntry*) {
       return e.ClusterGeneration;
     }},
    // With no node to ask, no stability check ran: no sample.
    {m::kClusterStable, false,
     [](const Entry& e, const MeasuredFigures&, const NamespaceEntry*) -> std::int64_t {
       return e.NodeCount <= 0 ? -1 : e.ClusterStable ? 1 : 0;
     }},
    {m::kEntryErrors, false,
     [](const Entry& e, const MeasuredFigures&, const NamespaceEntry*) -> std::int64_t {
       // An entry without an error list counts as 0 errors and still gets a sample, unlike an
       // unmeasured figure.
       return e.Errors ? static_cast<std::int64_t>(e.Errors->size()) : 0;
     }},
}};
// One past the table's last index: with 8 definitions the timestamp family is number 8, and there
// are 9 families. Write therefore puts it last.
constexpr std::size_t kTimestampFamily = kFamilies.size();
constexpr std::size_t kFamilyCount = kFamilies.size() + 1;

// Catches the timestamp index before kFamilies is read, where it would be out of bounds.
const m::Family& familyOf(std::size_t index) {
  return index == kTimestampFamily ? m::kEntryTimestamp : kFamilies[index].family;
}

// Compares ASCII ranges directly, so the result does not depend on the locale. A digit is refused
// only in first place: a1 passes, 1a does not.
bool labelNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8Length(std::string_view s) {
  // Goes through unsigned char because plain char may be signed, and bytes from 0x80 up would then
  // compare as negative. b(0) is read without a length check, so `s` must not be empty.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // The lead byte gives the length, for example 0xE2 gives 3. Continuation bytes (0x80 to 0xBF)
  // and 0xC0 and 0xC1, which could only start overlong forms, give 0.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  // The size test has to come before the loop, or a sequence cut off at the end of the text would
  // be read past its end.
  if (n == 0 || c > 0xF4 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

// Counts the instant in whole seconds and cuts the nanoseconds down to milliseconds: 250'999'999
// adds 250. Two times within one millisecond thus come out equal, and sample keeps only the first
// of them in a series.
std::int64_t millisOf(const EntryTime& time) {
  return time.instant.time_since_epoch().count() * 1000 + time.nanos / 1'000'000;
}

}  // namespace

// Fixed text: the label error messages
std::expected<Label, std::string> ParseLabel(std::string_view text) {
  // The first '=' splits the text, so the value may hold more of them: a=b=c gives the name a and
  // the value b=c.
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(fmt::format("\"{}\" is not NAME=VALUE", text));
  }
  std::string_view name = text.substr(0, eq);
  bool valid = !name.empty();
  for (std::size_t i = 0; valid && i < name.size(); ++i) valid = labelNameChar(name[i], i == 0);
  if (!valid) return std::unexpected(fmt::format("\"{}\" is not a label name", name));
  if (name.starts_with("__")) {
    return std::unexpected(fmt::format("label names starting with __ are reserved: {}", name));
  }
  // sample writes these two labels itself, so a label of the same name would stand twice in one
  // label set.
  if (name == m::kClusterLabel || name == m::kNamespaceLabel) {
    return std::unexpected(fmt::format("the label {} is set by vek", name));
  }
  std::string_view value = text.substr(eq + 1);
  // Steps by whole sequences; n is at least 1 after the check, so the loop always advances. An
  // empty value skips it and is accepted.
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t n = utf8Length(value.substr(i));
    if (n == 0) return std::unexpected(fmt::format("the value of {} is not UTF-8", name));
    i += n;
  }
  return Label{std::string(name), std::string(value)};
}

std::expected<std::vector<Label>, std::string> ParseLabels(const std::vector<std::string>& texts) {
  std::vector<Label> labels;
  std::set<std::string, std::less<>> names;
  for (const auto& text : texts) {
    auto label = ParseLabel(text);
    if (!label) return std::unexpected(label.error());
    if (!names.insert(label->name).second) {
      // Fixed text
      return std::unexpected(fmt::format("the label {} is given twice", label->name));
    }
    labels.push_back(std::move(*label));
  }
  return labels;
}

// Fixed text: the escapes of label values
void AppendEscaped(std::string& out, std::string_view text) {
  // The characters to escape are ASCII and cannot occur inside a multi-byte sequence, so such a
  // sequence is copied whole.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (const std::size_t n = utf8Length(text.substr(i)); n != 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else {
      // One U+FFFD is written per invalid byte, after which decoding resumes at the next byte: a
      // three-byte sequence cut after two bytes gives two of them.
      out += "\xEF\xBF\xBD";
    }
    ++i;
  }
}

// Fixed text: the timestamp form of samples
void AppendTimestamp(std::string& out, const EntryTime& time) {
  std::int64_t millis = millisOf(time);
  // The sign is split off first because the division would lose it: -500 / 1000 is 0, but here
  // -500 gives -0.500.
  if (millis < 0) {
    out += '-';
    millis = -millis;
  }
  if (millis % 1000 == 0) {
    fmt::format_to(std::back_inserter(out), "{}", millis / 1000);
  } else {
    // Padding to three digits keeps the value right: 1005 gives 1.005, not 1.5.
    fmt::format_to(std::back_inserter(out), "{}.{:03}", millis / 1000, millis % 1000);
  }
}

OpenMetricsWriter::OpenMetricsWriter(std::vector<Label> labels, std::size_t spoolMemory)
    : labels_(std::move(labels)), families_(kFamilyCount), spool_(spoolMemory) {}

// The spool's size before the append is where the chunk will start, so it has to be noted first.
// Chunks of different series lie mixed in the spool, and this list is what finds them again.
void OpenMetricsWriter::flush(Series& series) {
  if (series.buffer.empty()) return;
  series.chunks.emplace_back(spool_.Size(), static_cast<std::uint32_t>(series.buffer.size()));
  spool_.Append(series.buffer);
  series.buffer.clear();
}

// Fixed text: the sample line form
bool OpenMetricsWriter::sample(std::size_t family, const std::string& cluster,
                               const std::string* ns, std::int64_t value, std::string_view time,
                               std::int64_t millis) {
  auto& map = families_[family];
  const std::string_view nsName = ns ? std::string_view(*ns) : std::string_view();
  auto it = map.find(std::pair<std::string_view, std::string_view>(cluster, nsName));
  if (it == map.end()) {
    // The prefix is built and escaped once, at the first sample of a series, and then reused for
    // each line.
    Series series;
    std::string& p = series.prefix;
    p += familyOf(family).name;
    p += '{';
    p += m::kClusterLabel;
    p += "=\"";
    AppendEscaped(p, cluster);
    p += '"';
    // The pointer decides, not the text: a namespace with an empty name still gets its label.
    if (ns) {
      p += ',';
      p += m::kNamespaceLabel;
      p += "=\"";
      AppendEscaped(p, *ns);
      p += '"';
    }
    for (const Label& label : labels_) {
      p += ',';
      p += label.name;
      p += "=\"";
      AppendEscaped(p, label.value);
      p += '"';
    }
    p += "} ";
    // `p` refers into `series`, so the prefix must be complete before this move.
    it = map.emplace(SeriesKey(cluster, nsName), std::move(series)).first;
    // Counted before the division, so the divisor is at least 1. With the 8 MiB budget, up to 128
    // series get the upper bound of 64 KiB, 1024 series get 8 KiB, and from 2048 on the floor of 4
    // KiB holds.
    ++seriesCount_;
    // Each series' buffer gets its share of the budget, within sensible bounds.
    chunkBytes_ = std::clamp<std::size_t>(kBufferBudget / seriesCount_, 4096, 64 * 1024);
  }
  Series& series = it->second;
  // `any` marks the first sample, since 0 in lastMillis could be a real time. A refused sample
  // returns before the series changes.
  if (series.any && millis <= series.lastMillis) return false;
  series.any = true;
  series.lastMillis = millis;
  std::string& out = series.buffer;
  out += series.prefix;
  // This family's value is the timestamp text itself; `value` is ignored, and Add passes 0.
  if (family == kTimestampFamily) {
    out += time;
  } else {
    // The longest 64-bit integer has 20 characters, so to_chars always has room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  }
  out += ' ';
  out += time;
  out += '\n';
  // Checked after a whole line, so a chunk ends at a line end and may exceed the limit by part of
  // a line.
  if (out.size() >= chunkBytes_) flush(series);
  return true;
}

void OpenMetricsWriter::Add(const Entry& entry) {
  std::string time;
  AppendTimestamp(time, entry.Time);
  const std::int64_t millis = millisOf(entry.Time);
  // Labelled as /metrics labels it: an entry whose name query failed keeps the series of the
  // newest real name before it.
  if (entry.ClusterName != kUnknownClusterName) lastName_ = entry.ClusterName;
  // Until a real name has been seen, the entry keeps the placeholder as its label.
  const std::string& cluster = lastName_.empty() ? entry.ClusterName : lastName_;
  const MeasuredFigures figures = MeasuredFiguresOf(entry);
  bool leftOut = false;
  for (std::size_t f = 0; f < kFamilies.size(); ++f) {
    const FamilyDef& def = kFamilies[f];
    if (def.perNamespace) {
      if (!figures.measuredNamespaces) continue;
      for (const auto& [name, ns] : *figures.measuredNamespaces) {
        const std::int64_t value = def.value(entry, figures, &ns);
        // The order of the tests matters: an unmeasured figure never reaches sample, so it does
        // not count as left out.
        if (value != -1 && !sample(f, cluster, &name, value, time, millis)) leftOut = true;
      }
    } else {
      const std::int64_t value = def.value(entry, figures, nullptr);
      if (value != -1 && !sample(f, cluster, nullptr, value, time, millis)) leftOut = true;
    }
  }
  if (!sample(kTimestampFamily, cluster, nullptr, 0, time, millis)) leftOut = true;
  // Counts the entry once, however many of its samples were refused.
  if (leftOut) ++leftOut_;
}

bool OpenMetricsWriter::Write(const std::function<bool(std::string_view)>& out) {
  std::string chunk;
  for (std::size_t f = 0; f < families_.size(); ++f) {
    // A family without series gets no TYPE and HELP lines either.
    if (families_[f].empty()) continue;
    const m::Family& family = familyOf(f);
    // Fixed text
    std::string head = fmt::format("# TYPE {} gauge\n# HELP {} ", family.name, family.name);
    AppendEscaped(head, family.help);
    head += '\n';
    if (!out(head)) return false;
    for (auto& [key, series] : families_[f]) {
      for (const auto& [offset, size] : series.chunks) {
        chunk.resize(size);
        // A read may return fewer bytes than asked for, so it goes on at offset + done until the
        // chunk is whole.
        for (std::size_t done = 0; done < size;) {
          const long n = spool_.Read(offset + done, std::span(chunk).subspan(done));
          if (n < 0) return false;
          if (n == 0) {
            // No bytes before the chunk is complete would repeat forever if it were not an error.
            // errno is set here because the caller is promised one.
            errno = EIO;
            return false;
          }
          done += static_cast<std::size_t>(n);
        }
        if (!out(chunk)) return false;
      }
      // The buffer holds the series' newest lines, so it must follow the chunks to keep time
      // order.
      if (!series.buffer.empty() && !out(series.buffer)) return false;
    }
  }
  // Fixed text
  return out("# EOF\n");
}

}  // namespace vek::common::exports
