// The filter chain the entry routes run over a load: index range, time range and key/value
// match. A filter answers keep (0), skip (1) or stop (-1) for each entry of the stream.
//
// These are the server's own until the common module's filters are in place; the semantics
// are those of the shared entry filters.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/entry.h"

namespace vek::server {

// One load of the store: the entries oldest first. Destroying the stream releases the load,
// also before its end. Used by one thread.
class EntryStream {
 public:
  virtual ~EntryStream() = default;
  // The next entry, or nothing at the end of the store.
  virtual std::optional<common::Entry> Next() = 0;
};

// Filters are stateless and may be shared by threads.
using Filter = std::function<int(std::int64_t index, const common::Entry& entry)>;

// -1 when index > end, 1 when index < start, else 0.
Filter IndexRange(std::int64_t start, std::int64_t end);

// Bounds are inclusive and compared as instants; an absent bound is open. Fails with
// "start time must come before end time" when start is after end.
std::expected<Filter, std::string> NewTimeRange(std::optional<common::EntryTime> start,
                                                std::optional<common::EntryTime> end);

// Keeps entries whose field named `key` (field name or JSON key) equals `val` converted to
// the field's type; skips the rest (also on a conversion error or an unknown key).
Filter JSONFilter(std::string key, std::string val);

// Runs `stream` through `filters` in order; returns the kept entries in stream order. The first
// non-zero answer decides; -1 ends the run without reading further.
std::vector<common::Entry> FilterEntries(EntryStream& stream, const std::vector<Filter>& filters);

}  // namespace vek::server
