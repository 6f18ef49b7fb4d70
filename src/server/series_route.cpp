/*
 * Reduces the entries of a time range to chart data, or sends them as CSV. getSeries checks the
 * parameters, opens the store and sends the entries through a chain that holds at most a time
 * filter. For JSON they go to a Reducer, which keeps one bucket per time slot and merges
 * neighbours when there are more than the asked width, so its size follows the width and the
 * namespaces rather than the number of entries. For CSV, answerCsv writes them to a spool. Both
 * forms finish reading and close the stream before they set an answer, so a cancelled or failed
 * read can still get its own status.
 */
#include "server/series_route.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/export/csv.h"
#include "common/filters/time.h"
#include "common/latest_entry.h"
#include "common/report.h"
#include "common/spool.h"
#include "server/util.h"

namespace vek::server {
namespace {

constexpr std::size_t kDefaultWidth = 1000;
constexpr std::size_t kMaxWidth = 10000;
// Error texts kept for the marks in all; past it a mark keeps only its count.
constexpr std::size_t kErrorTextBudget = std::size_t{4} << 20;
// Bucket lengths are powers of two seconds, at most this one.
constexpr int kMaxShift = 62;

// An entry time for ordering and for the answer: whole seconds and the nanoseconds after.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  // Compares the fields in the order they are declared, seconds before nanos, so that order must
  // stay.
  auto operator<=>(const Instant&) const = default;
};

Instant instantOf(const common::EntryTime& t) {
  return {t.instant.time_since_epoch().count(), t.nanos};
}

// Seconds since the epoch, with milliseconds when the time has a fraction.
// Fixed text: the time form of the answer
void appendSeconds(std::string& out, Instant t) {
  // Tests the milliseconds, not the nanoseconds: 12 s and 400,000 ns gives "12", while 12 s and
  // 50,000,000 ns gives "12.050".
  if (t.nanos / 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), "{}", t.seconds);
  } else {
    fmt::format_to(std::back_inserter(out), "{}.{:03}", t.seconds, t.nanos / 1'000'000);
  }
}

// The smallest and largest figure of one column in a bucket, each with its earliest time.
struct Extremes {
  // False until a value of 0 or more has been added; the other fields mean nothing before that.
  bool any = false;
  std::int64_t min = 0, max = 0;
  Instant minAt, maxAt;

  void Add(std::int64_t value, Instant at) {
    if (value < 0) return;  // -1: not obtained
    // On equal values the earlier time wins, whatever the order of the calls. Entries may
    // therefore come in any order, and merged buckets give the same result as one bucket that took
    // all the entries itself.
    if (!any || value < min || (value == min && at < minAt)) min = value, minAt = at;
    if (!any || value > max || (value == max && at < maxAt)) max = value, maxAt = at;
    any = true;
  }
  void Merge(const Extremes& o) {
    if (!o.any) return;
    // The other side's smallest and largest figures stand for all its values, so these two calls
    // are enough.
    Add(o.min, o.minAt);
    Add(o.max, o.maxAt);
  }
};

// One time slot of the chart. first and last are the times of real entries, not the bounds of the
// slot. bytes and objects have the same length, which may fall short of the number of known
// namespaces when this slot has not seen the later ones. textBytes is the bucket's share of the
// Reducer's textBytes_.
struct Bucket {
  Instant first, last;
  std::vector<Extremes> bytes, objects;  // [0] the cluster, [k + 1] namespace number k
  // While this is 0, errorAt holds no real time and must not be compared.
  std::int64_t errorEntries = 0;
  Instant errorAt;  // the first entry with errors
  std::vector<std::string> errorTexts;
  std::size_t textBytes = 0;
};

// Folds the entries of a range into at most `width` buckets of 2^shift seconds; when one more
// bucket would be needed, the length doubles and neighbours merge.
class Reducer {
 public:
  explicit Reducer(std::size_t width) : width_(width) {}

  void Add(const common::Entry& e) {
    ++count_;
    const Instant at = instantOf(e.Time);
    // A failed measurement has no figures: a gap in its columns, never a zero.
    const common::MeasuredFigures figures = common::MeasuredFiguresOf(e);
    peakBytes_.Add(figures.totalUniqueDataBytes, e.Time);
    peakObjects_.Add(figures.totalMasterObjects, e.Time);
    // Replaces on an equal time too, so of several entries with the same time the one added last
    // is kept.
    if (!last_ || !(at < instantOf(last_->Time))) last_ = e;

    // The key is the time in seconds divided by 2^shift_ and rounded down: with shift_ 3, the
    // seconds 1000 to 1007 share key 125. Negative times round down as well, so the slots before
    // 1970 have the same length.
    auto [it, fresh] = buckets_.try_emplace(at.seconds >> shift_);
    Bucket& b = it->second;
    if (fresh) {
      b.first = b.last = at;
    } else {
      b.first = std::min(b.first, at);
      b.last = std::max(b.last, at);
    }
    column(b, 0, figures.totalUniqueDataBytes, figures.totalMasterObjects, at);
    if (figures.measuredNamespaces) {
      for (const auto& [name, ns] : *figures.measuredNamespaces) {
        // A new name gets the number of names known so far, so the first gets 0 and column 1.
        // Numbers do not change afterwards, which keeps the columns of older buckets valid.
        auto [slot, added] = names_.try_emplace(name, names_.size());
        column(b, slot->second + 1, ns.UniqueDataBytes, ns.MasterObjects, at);
      }
    }
    if (e.Errors && !e.Errors->empty()) {
      // Counts every entry with errors but keeps the texts of the earliest one only. The increment
      // yields the count before this entry, so errorAt is not read until it has been set.
      if (b.errorEntries++ == 0 || at < b.errorAt) {
        b.errorAt = at;
        // Gives back the old texts' share of the budget first, so that the new ones can use it.
        releaseTexts(b);
        keepTexts(b, *e.Errors);
      }
    }
    while (buckets_.size() > width_ && shift_ < kMaxShift) coarsen();
  }

  // Fixed text: the JSON keys of the answer
  std::string Json(const common::Entry* latest) const {
    std::vector<std::pair<std::string_view, std::size_t>> names;  // sorted, with column number
    // The map yields the names in sorted order, while the number tells when a name was first seen:
    // if "b" came before "a", "a" is listed first but reads column 2. The views point at the map's
    // keys, which a const method leaves in place.
    for (const auto& [name, k] : names_) names.emplace_back(name, k + 1);
    std::string out = fmt::format("{{\"count\":{},\"bucket_seconds\":{},\"namespaces\":[", count_,
                                  std::int64_t{1} << shift_);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out.push_back(',');
      common::AppendJsonString(out, names[i].first);
    }
    out += "],\"time\":[";
    bool comma = false;
    for (const auto& [key, b] : buckets_) {
      // appendColumns asks points() as well, so the time array and every column have the same
      // length.
      for (int p = 0; p < points(b); ++p) {
        if (comma) out.push_back(',');
        comma = true;
        appendSeconds(out, p == 0 ? b.first : b.last);
      }
    }
    out += "],\"unique_data_bytes\":";
    appendColumns(out, names, &Bucket::bytes);
    out += ",\"master_objects\":";
    appendColumns(out, names, &Bucket::objects);
    out += ",\"errors\":[";
    comma = false;
    for (const auto& [key, b] : buckets_) {
      if (b.errorEntries == 0) continue;
      if (comma) out.push_back(',');
      comma = true;
      out += "{\"time\":";
      appendSeconds(out, b.errorAt);
      fmt::format_to(std::back_inserter(out), ",\"entries\":{},\"errors\":[", b.errorEntries);
      for (std::size_t i = 0; i < b.errorTexts.size(); ++i) {
        if (i) out.push_back(',');
        common::AppendJsonString(out, b.errorTexts[i]);
      }
      out += "]}";
    }
    out += "],\"peaks\":{\"unique_data_bytes\":";
    appendPeak(out, peakBytes_);
    out += ",\"master_objects\":";
    appendPeak(out, peakObjects_);
    out += "},\"last\":";
    if (last_) {
      common::AppendEntryJson(out, *last_);
    } else {
      out += "null";
    }
    out += ",\"latest\":";
    if (latest) {
      common::AppendEntryJson(out, *latest);
    } else {
      out += "null";
    }
    out += '}';
    return out;
  }

 private:
  // Entries that all share one time give one point; otherwise there are two, placed at the times
  // of the first and last entry.
  static int points(const Bucket& b) { return b.first == b.last ? 1 : 2; }

  static void column(Bucket& b, std::size_t k, std::int64_t bytes, std::int64_t objects,
                     Instant at) {
    // Both vectors grow together, so one size check serves for both. Columns skipped over on the
    // way have no figures yet.
    if (b.bytes.size() <= k) b.bytes.resize(k + 1), b.objects.resize(k + 1);
    b.bytes[k].Add(bytes, at);
    b.objects[k].Add(objects, at);
  }

  // Stops at the first text that would pass the budget, so a bucket keeps the leading part of the
  // list. Both byte counts rise by the same amount, which lets releaseTexts give back exactly this
  // bucket's share.
  void keepTexts(Bucket& b, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      if (textBytes_ + text.size() > kErrorTextBudget) break;
      textBytes_ += text.size();
      b.textBytes += text.size();
      b.errorTexts.push_back(text);
    }
  }
  void releaseTexts(Bucket& b) {
    textBytes_ -= b.textBytes;
    b.textBytes = 0;
    b.errorTexts.clear();
  }

  // Doubles the bucket length: each pair of neighbours becomes one bucket.
  void coarsen() {
    // Add calls this until the buckets fit the width or shift_ reaches its limit. Halving the keys
    // joins an even key with the odd one after it: 124 and 125 both become 62, while 126 becomes
    // 63. shift_ has to change along with the keys, or the next entry would land in the wrong
    // bucket.
    ++shift_;
    std::map<std::int64_t, Bucket> merged;
    for (auto& [key, b] : buckets_) {
      auto [it, fresh] = merged.try_emplace(key >> 1);
      if (fresh) {
        // The first of a pair, or a bucket without a neighbour, moves over whole. Its texts and
        // their byte count go with it, so textBytes_ stays right.
        it->second = std::move(b);
        continue;
      }
      Bucket& into = it->second;  // the earlier of the two
      into.first = std::min(into.first, b.first);
      into.last = std::max(into.last, b.last);
      // The later bucket may know namespaces that the earlier one has not seen; without the
      // growth, the loop below would write past the end.
      if (into.bytes.size() < b.bytes.size()) {
        into.bytes.resize(b.bytes.size());
        into.objects.resize(b.objects.size());
      }
      for (std::size_t k = 0; k < b.bytes.size(); ++k) {
        into.bytes[k].Merge(b.bytes[k]);
        into.objects[k].Merge(b.objects[k]);
      }
      if (b.errorEntries != 0) {
        // The texts of the earlier error stay. Dropped texts are taken off textBytes_, while moved
        // ones bring their own count along and leave the total as it was.
        if (into.errorEntries == 0 || b.errorAt < into.errorAt) {
          releaseTexts(into);
          into.errorAt = b.errorAt;
          into.errorTexts = std::move(b.errorTexts);
          into.textBytes = b.textBytes;
        } else {
          releaseTexts(b);
        }
        into.errorEntries += b.errorEntries;
      }
    }
    buckets_ = std::move(merged);
  }

  // One array per column: [cluster, namespaces in name order], each with the points of
  // every bucket.
  void appendColumns(std::string& out,
                     const std::vector<std::pair<std::string_view, std::size_t>>& names,
                     std::vector<Extremes> Bucket::*field) const {
    out.push_back('[');
    for (std::size_t i = 0; i <= names.size(); ++i) {
      // i is the place in the answer, k the column in the buckets: the cluster first, then the
      // namespaces by name.
      const std::size_t k = i == 0 ? 0 : names[i - 1].second;
      if (i) out.push_back(',');
      out.push_back('[');
      bool comma = false;
      const auto value = [&](bool present, std::int64_t v) {
        if (comma) out.push_back(',');
        comma = true;
        if (present) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else {
          out += "null";
        }
      };
      for (const auto& [key, b] : buckets_) {
        const auto& columns = b.*field;
        const Extremes none;
        // A bucket that ended before this namespace was seen has no such column; it reads as not
        // measured and gives null.
        const Extremes& x = k < columns.size() ? columns[k] : none;
        if (points(b) == 1) {
          // Entries with the same time share this one point, which shows the largest of their
          // figures.
          value(x.any, x.max);
        } else {
          // The two points follow the order in which the extremes occurred, so the line rises or
          // falls as the figures did: 5, 9, 7 gives 5 then 9, and 9, 5, 7 gives 9 then 5. Equal
          // times count as rising, and a single measured value appears twice.
          const bool rising = !(x.maxAt < x.minAt);
          value(x.any, rising ? x.min : x.max);
          value(x.any, rising ? x.max : x.min);
        }
      }
      out.push_back(']');
    }
    out.push_back(']');
  }

  // Fixed text: the JSON keys of a peak
  static void appendPeak(std::string& out, const common::report::Figure& f) {
    if (!f.Any()) {
      out += "{\"peak\":null,\"peak_time\":null}";
      return;
    }
    fmt::format_to(std::back_inserter(out), "{{\"peak\":{},\"peak_time\":", f.Peak());
    common::AppendJsonString(out, f.PeakTime().Format());
    out.push_back('}');
  }

  // At least 1, which parseWidth ensures; with 0 the buckets could never fit, however long they
  // grew.
  std::size_t width_;
  // Only grows, up to kMaxShift, so that 1 << shift_ still fits a signed 64-bit number.
  int shift_ = 0;
  std::map<std::int64_t, Bucket> buckets_;
  std::map<std::string, std::size_t> names_;  // namespace → column number - 1, in order seen
  // Fed with every entry's figures apart from the buckets, so merging does not touch them.
  common::report::Figure peakBytes_, peakObjects_;
  std::int64_t count_ = 0;
  std::optional<common::Entry> last_;
  // The sum of textBytes over the buckets, kept within kErrorTextBudget.
  std::size_t textBytes_ = 0;
};

// The whole text must be a number from 1 to kMaxWidth. from_chars stops at the first character it
// cannot use, so the test of ptr refuses "100px"; a sign, a leading blank or a number too large
// for the type fails as well.
std::optional<std::size_t> parseWidth(std::string_view text) {
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value == 0 ||
      value > kMaxWidth)
    return std::nullopt;
  return value;
}

// The CSV form of the range, spooled as it is read.
// Fixed text: the error messages and the headers of the CSV answer
void answerCsv(Context& c, common::EntryStream& stream, const std::vector<FilterPtr>& chain) {
  // Shared, because a spooled answer keeps the spool in the response after this function has
  // returned.
  auto spool = std::make_shared<common::Spool>(common::Spool::kDefaultMemoryLimit,
                                               &common::AnswerSpoolBudget());
  std::string piece;
  common::FilterEntriesTo(
      stream, chain,
      [&](const common::Entry& entry) {
        piece.clear();
        common::exports::AppendEntryCsv(piece, entry);
        spool->Append(piece);
        return !spool->Failed();
      },
      c.CancelledFunc());
  stream.Close();
  if (c.Cancelled()) return c.StatusOnly(503);
  if (stream.ReadFailed())
    return internalError(c, "Failed to load entries: the store could not be read");
  // Asked before Failed(), so that running over the budget gets the busy answer and not the 500
  // below.
  if (spool->OverBudget()) return answersBusy(c);
  if (spool->Failed()) {
    return internalError(c, "Failed to load entries: the answer's temporary file failed");
  }
  std::string head(common::exports::EntryCsvHeader());
  // Spilled data goes out from the spool piece by piece; data still in memory is joined to the
  // header line as a plain body.
  if (spool->Spilled()) {
    c.JSON(200, SpooledBody{std::move(head), std::move(spool), ""});
  } else {
    c.JSON(200, head + spool->TakeMemory());
  }
  // Has to come after JSON(), which sets the JSON content type that this line replaces.
  c.response().contentType = "text/csv; charset=utf-8; header=present";
  c.response().headers.emplace_back("Content-Disposition", "attachment; filename=\"vek.csv\"");
}

// Fixed text: the query names, defaults and error messages
void getSeries(Context& c, EntryHandler& entries) {
  std::optional<common::EntryTime> start, end;
  if (std::string text = c.Query("start"); !text.empty()) {
    auto parsed = common::EntryTime::Parse(text);
    if (!parsed) return badRequest(c, fmt::format("Invalid value for start time \"{}\"", text));
    start = *parsed;
  }
  if (std::string text = c.Query("end"); !text.empty()) {
    auto parsed = common::EntryTime::Parse(text);
    if (!parsed) return badRequest(c, fmt::format("Invalid value for end time \"{}\"", text));
    end = *parsed;
  }
  // Unlike start and end, an empty width or format does not count as absent: "?width=" yields
  // empty text, which parseWidth refuses, and the answer is 400.
  const std::string widthText = c.DefaultQuery("width", std::to_string(kDefaultWidth));
  const auto width = parseWidth(widthText);
  if (!width) return badRequest(c, fmt::format("Invalid value for width \"{}\"", widthText));
  const std::string format = c.DefaultQuery("format", "json");
  if (format != "json" && format != "csv") {
    return badRequest(c, fmt::format("Invalid value for format \"{}\"", format));
  }
  std::vector<FilterPtr> chain;
  // Without either bound the chain stays empty and no time filter is applied.
  if (start || end) {
    auto range = common::filters::NewTimeRange(start, end);
    if (!range) return badRequest(c, "Unable to filter entries by time: " + range.error());
    chain.push_back(std::make_shared<common::filters::TimeRange>(std::move(*range)));
  }
  auto stream = entries.LoadEntries();
  if (!stream) return internalError(c, "Failed to load entries: " + stream.error());
  if (format == "csv") return answerCsv(c, *stream, chain);
  Reducer reducer(*width);
  common::FilterEntriesTo(
      *stream, chain,
      [&](const common::Entry& entry) {
        reducer.Add(entry);
        return true;
      },
      c.CancelledFunc());
  stream->Close();
  // A cancelled read may have stopped partway, so the reduced figures are dropped rather than sent
  // as if complete.
  if (c.Cancelled()) return c.StatusOnly(503);
  if (stream->ReadFailed())
    return internalError(c, "Failed to load entries: the store could not be read");
  // The agent's latest entry, whatever the range: this process's last measurement, or else the
  // store's last entry (read backward, never a second load).
  std::shared_ptr<const common::Entry> latest = common::Latest().Get();
  if (!latest) {
    if (auto path = entries.File()) {
      // Two tests: whether the read succeeded, and whether it found an entry. If either fails,
      // latest stays null and the answer shows "latest":null instead of an error, since the range
      // itself was read.
      if (auto last = common::ReadLastEntry(*path); last && *last) {
        latest = std::make_shared<const common::Entry>(std::move(**last));
      }
    }
  }
  // Json only borrows the entry; the shared pointer keeps it alive during the call, even if a
  // newer measurement is published meanwhile.
  c.JSON(200, reducer.Json(latest.get()));
}

}  // namespace

HandlerFunc SeriesRoute(const RouteDeps& deps) {
  return [entries = deps.entries](Context& c) { getSeries(c, *entries); };
}

// Fixed text: the route's API description
std::string_view SeriesRouteDoc() {
  return R"({"/series":{"get":{
  "summary":"Figures of a time range for charts",
  "description":"The cluster's and each namespace's unique_data_bytes and master_objects in the range, reduced to at most width time buckets. The answer holds count (entries in the range), bucket_seconds, namespaces, time (seconds since the epoch), unique_data_bytes and master_objects (a column for the cluster, then one per namespace; null where no figure was obtained), errors (per bucket with entries at level error: time, entries and the texts of the first), peaks (the cluster's peak and peak_time of each figure), last (the range's latest entry) and latest (the agent's latest entry, whatever the range; null when none is known). A failed measurement (totals of -1, or at level error with totals of 0 and no namespace, as older versions stored it) has no figures: null, a gap in the chart. A bucket of several entries gives two points holding each column's minimum and maximum, so no peak is lost. With format=csv, the entries of the range as vek log --format csv writes them.",
  "parameters":[
    {"name":"start","in":"query","type":"string","description":"Earliest entry time, RFC 3339."},
    {"name":"end","in":"query","type":"string","description":"Latest entry time, RFC 3339, inclusive."},
    {"name":"width","in":"query","type":"integer","description":"Most buckets, 1 to 10000.","default":1000},
    {"name":"format","in":"query","type":"string","description":"json or csv.","default":"json"}],
  "responses":{"200":{"description":"OK"},"400":{"description":"Bad Request","schema":{"$ref":"#/definitions/BadRequestResponse"}},"500":{"description":"Internal Server Error","schema":{"$ref":"#/definitions/BadRequestResponse"}}}}}})";
}

}  // namespace vek::server
