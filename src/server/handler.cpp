// The route functions of the query API.
#include "server/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>

#include "common/entry.h"
#include "common/filters/index.h"
#include "common/filters/json.h"
#include "common/filters/time.h"
#include "common/spool.h"
#include "common/state.h"
#include "docs/swagger_ui.h"
#include "log/logger.h"
#include "server/route_table.h"
#include "server/util.h"

namespace vek::server {
namespace {

// Answers 200 with {"count":n,"entries":[...]} of the entries of `stream` that pass `chain`. The
// entries are encoded one by one as they are kept and spooled, so the answer takes bounded
// memory however many entries it holds; a large one goes out as it is read back from the spool.
// A request whose client has gone stops its load and answers 503, which nobody reads.
// Fixed text: the answer's JSON keys and the error message
void answerEntries(Context& c, common::EntryStream& stream, const std::vector<FilterPtr>& chain) {
  // Shared ownership lets the spool outlive this function when a large answer is handed to the
  // response below.
  auto spool = std::make_shared<common::Spool>(common::Spool::kDefaultMemoryLimit,
                                               &common::AnswerSpoolBudget());
  std::string piece;
  const std::int64_t kept = common::FilterEntriesTo(
      stream, chain,
      [&](const common::Entry& entry) {
        piece.clear();
        // An empty spool means this is the first entry, so the comma goes between entries and
        // never before the first.
        if (spool->Size() != 0) piece.push_back(',');
        common::AppendEntryJson(piece, entry);
        spool->Append(piece);
        return !spool->Failed();
      },
      c.CancelledFunc());
  // Closed before the answer is built, so the load is not held while the answer goes out.
  stream.Close();
  if (c.Cancelled()) return c.StatusOnly(503);
  // Asked before Failed, so a spent budget gets the busy answer even if the spool reports a
  // failure as well.
  if (spool->OverBudget()) return answersBusy(c);
  if (spool->Failed()) {
    return internalError(c, "Failed to load entries: the answer's temporary file failed");
  }
  // The count stands before the entries but is known only after the run, so the head is made last
  // and the spool holds just the list. Two kept entries a and b give {"count":2,"entries":[a,b]}.
  std::string head = fmt::format("{{\"count\":{},\"entries\":[", kept);
  // An answer that stayed in memory is joined into one string; with nothing kept it is
  // {"count":0,"entries":[]}.
  if (!spool->Spilled()) {
    std::string body = std::move(head);
    body += spool->TakeMemory();
    body += "]}";
    return c.JSON(200, std::move(body));
  }
  c.JSON(200, SpooledBody{std::move(head), std::move(spool), "]}"});
}

// A signed decimal 64-bit integer with at most one sign, nothing else.
std::optional<std::int64_t> parseIndex(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  // from_chars would accept a minus after the removed plus, so "+-5" is turned away here along
  // with "++5". The size comparison tells that a plus was removed, which lets a plain "-5"
  // through.
  if (digits.empty() || digits.starts_with('+') ||
      (digits.size() < text.size() && digits.starts_with('-')))
    return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing text such as "12x" leaves ptr short of the end, and 9223372036854775808 is one too
  // large and sets ec.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Holds nothing but the shared loader, and its methods are const or static, so requests leave no
// state behind in it. Each method answers through the Context and returns at the first error.
class handler {
 public:
  explicit handler(std::shared_ptr<EntryHandler> entries) : entries_(std::move(entries)) {}

  // Fixed text: the query names, defaults, error messages and answers of the routes below
  void getEntries(Context& c) const {
    // The filter is made before the load, so a bad query costs no read of the store. The two range
    // routes load first.
    auto filter = makeJSONFilter(c);
    if (!filter) return badRequest(c, "Unable to filter entries by key value: " + filter.error());
    auto stream = entries_->LoadEntries();
    if (!stream) return internalError(c, "Failed to load entries: " + stream.error());
    std::vector<FilterPtr> chain;
    // makeJSONFilter succeeds with a null pointer when the query names no key; only a real filter
    // may enter the chain.
    if (*filter) chain.push_back(std::move(*filter));
    answerEntries(c, *stream, chain);
  }

  void getEntriesRangeIndex(Context& c) const {
    // Loading comes before the query is checked, so a request with both a failing load and a bad
    // index gets the load error. Reordering these steps would change that answer.
    auto stream = entries_->LoadEntries();
    if (!stream) return internalError(c, "Failed to load entries: " + stream.error());
    // The defaults run from 0 to the largest 64-bit integer, so leaving out either bound leaves
    // that side open.
    std::string startText = c.DefaultQuery("start", "0");
    std::string endText = c.DefaultQuery("end", "9223372036854775807");
    auto start = parseIndex(startText);
    if (!start)
      return badRequest(c, fmt::format("Invalid value for start index \"{}\"", startText));
    auto end = parseIndex(endText);
    if (!end) return badRequest(c, fmt::format("Invalid value for end index \"{}\"", endText));
    // Equal bounds are allowed: start=3 and end=3 asks for the single entry at index 3.
    if (*end < *start) {
      return badRequest(
          c, "Unable to filter entries by index: start index must come before end index");
    }
    auto filter = makeJSONFilter(c);
    if (!filter) return badRequest(c, "Unable to filter entries by key value: " + filter.error());
    std::vector<FilterPtr> chain{std::make_shared<common::filters::IndexRange>(*start, *end)};
    if (*filter) chain.push_back(std::move(*filter));
    answerEntries(c, *stream, chain);
  }

  void getEntriesRangeTime(Context& c) const {
    auto stream = entries_->LoadEntries();
    if (!stream) return internalError(c, "Failed to load entries: " + stream.error());
    // The default bounds fall at noon UTC, not midnight, so without a start, times before 12:00 on
    // 1 January 1970 are outside the range.
    std::string startText = c.DefaultQuery("start", "1970-01-01T12:00:00Z");
    std::string endText = c.DefaultQuery("end", "3000-01-01T12:00:00Z");
    auto start = common::EntryTime::Parse(startText);
    if (!start) return badRequest(c, fmt::format("Invalid value for start time \"{}\"", startText));
    auto end = common::EntryTime::Parse(endText);
    if (!end) return badRequest(c, fmt::format("Invalid value for end time \"{}\"", endText));
    auto range = common::filters::NewTimeRange(*start, *end);
    if (!range) return badRequest(c, "Unable to filter entries by time: " + range.error());
    auto filter = makeJSONFilter(c);
    if (!filter) return badRequest(c, "Unable to filter entries by key value: " + filter.error());
    std::vector<FilterPtr> chain{std::make_shared<common::filters::TimeRange>(std::move(*range))};
    if (*filter) chain.push_back(std::move(*filter));
    answerEntries(c, *stream, chain);
  }

  static void getHealth(Context& c) {
    const common::AgentState& state = common::State();
    // The counters are loaded one after the other, not as one snapshot, so a change between the
    // loads may show in only one of them.
    c.JSON(200, fmt::format("{{\"hours_since_start\":{},\"recent_missed_since_start\":{},"
                            "\"total_missed_since_start\":{}}}",
                            state.HoursSinceStart(), state.recentMissedSamples.load(),
                            state.totalMissedSamples.load()));
  }

  static void ping(Context& c) { c.String(200, "ping"); }

  void getRawStore(Context& c) const {
    auto path = entries_->File();
    if (!path) return internalError(c, path.error());
    // Classify the open failure here; the server opens the file again to send it.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      // errno is copied at once, before another call can overwrite it.
      int err = errno;
      // ENOTDIR means that a part of the path before the last is not a directory, so the file
      // cannot exist and the answer is the same as for a missing one.
      if (err == ENOENT || err == ENOTDIR) return c.String(404, "404 page not found");
      if (err == EACCES || err == EPERM) return c.String(403, "403 Forbidden");
      return c.String(500, "500 Internal Server Error");
    }
    // O_NONBLOCK lets the open of a FIFO return instead of waiting for a writer, so it reaches
    // this check and is refused as not regular.
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    // Only a regular file is sent: never a directory listing or a device.
    if (!regular) return c.String(500, "500 Internal Server Error");
    Response& r = c.response();
    r.status = 200;
    r.contentType = "application/octet-stream";
    r.body.clear();
    r.file = FileBody{*path};
    r.headers.emplace_back("Content-Disposition", attachmentDisposition(*path));
  }

 private:
  std::shared_ptr<EntryHandler> entries_;
};

// Fixed text: the redirect, the document name and the status text
void swaggerRoute(Context& c, const std::string& document, bool disabled) {
  if (disabled) return c.StatusOnly(404);
  std::string_view name = c.Param();
  // Both "/v1/swagger" and "/v1/swagger/" redirect. This also guarantees that name is not empty
  // when its first character is removed below.
  if (name.empty() || name == "/") {
    c.StatusOnly(301);
    c.response().headers.emplace_back("Location", "/v1/swagger/index.html");
    return;
  }
  name.remove_prefix(1);
  // The API document comes from memory and is matched before the assets, so an asset named
  // doc.json would not be reached.
  if (name == "doc.json") return c.JSON(200, document);
  auto asset = docs::FindAsset(name);
  if (!asset) return c.String(404, "404 page not found");
  sendAsset(c, *asset);
}

}  // namespace

std::expected<common::EntryStream, std::string> defaultEntryHandler::LoadEntries() {
  auto stream = common::LoadEntries(storePath);
  // Callers get the loader's error as plain text, which the routes append to their own message.
  if (!stream) return std::unexpected(stream.error().Message());
  return std::move(*stream);
}

// Fixed text: the query names, the error and debug messages
std::expected<FilterPtr, std::string> makeJSONFilter(const Context& c) {
  std::string key = c.Query("key");
  std::string val = c.Query("val");
  // A value without a key is an error, while a key without a value is accepted and builds a filter
  // on the empty string.
  if (!val.empty() && key.empty()) {
    return std::unexpected(
        fmt::format("missing key for provided value \"{}\"", removeLineBreaks(val)));
  }
  if (key.empty()) return FilterPtr();
  // The key and value are request text, so they pass through EscapeControls first. The line must
  // stay above the return, which moves both strings away.
  log::Debug("Created json filter {{Key:{} Val:{} Op:==}}", log::EscapeControls(key),
             log::EscapeControls(val));
  return std::make_shared<const common::filters::JSONFilter>(std::move(key), std::move(val), "==");
}

// Fixed text: the header value's form
std::string attachmentDisposition(std::string_view path) {
  // Only the last path component is offered to the client: "/data/store.db" becomes "store.db",
  // and a path without a slash is used whole.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool ascii = true;
  // Read as unsigned, the bytes of a non-ASCII name are 0x80 or more and fail the range, as do
  // control characters.
  for (unsigned char ch : name) ascii = ascii && ch >= 0x20 && ch < 0x7f;
  if (ascii) {
    std::string out = "attachment; filename=\"";
    for (char ch : name) {
      // A quote or backslash would end or alter the quoted string, so a"b is sent as a\"b.
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    return out + "\"";
  }
  // Other names travel percent-encoded (RFC 6266), so no byte can break the header.
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char ch : name) {
    if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      // Each byte is encoded by itself, so "é" in UTF-8 becomes %C3%A9.
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

void NewHandler(Router& router, std::shared_ptr<EntryHandler> entryLoader,
                std::string swaggerDocument, std::string version) {
  // deps lives only until this function returns, so each route's make must copy what its handler
  // needs, as the ones below do with the loader and the document.
  const RouteDeps deps{std::move(entryLoader), std::move(swaggerDocument), std::move(version)};
  for (const Route& route : Routes())
    router.GET(std::string(route.path), route.make(deps), route.kind);
}

HandlerFunc EntriesRoute(const RouteDeps& deps) {
  // Copies of the returned function share this one handler through the pointer.
  return [h = std::make_shared<const handler>(deps.entries)](Context& c) { h->getEntries(c); };
}

HandlerFunc EntriesRangeIndexRoute(const RouteDeps& deps) {
  return [h = std::make_shared<const handler>(deps.entries)](Context& c) {
    h->getEntriesRangeIndex(c);
  };
}

HandlerFunc EntriesRangeTimeRoute(const RouteDeps& deps) {
  return [h = std::make_shared<const handler>(deps.entries)](Context& c) {
    h->getEntriesRangeTime(c);
  };
}

HandlerFunc HealthRoute(const RouteDeps&) {
  return [](Context& c) { handler::getHealth(c); };
}

HandlerFunc PingRoute(const RouteDeps&) {
  return [](Context& c) { handler::ping(c); };
}

HandlerFunc RawStoreRoute(const RouteDeps& deps) {
  return [h = std::make_shared<const handler>(deps.entries)](Context& c) { h->getRawStore(c); };
}

// Fixed text: the environment variable name
HandlerFunc SwaggerRoute(const RouteDeps& deps) {
  // The variable is read once, when the route is built; changing it later does not affect a
  // running server.
  const bool disabled = envSet("DISABLE_SWAGGER");
  // The document is held by shared pointer, so copying the function does not copy the text.
  return [doc = std::make_shared<const std::string>(deps.swaggerDocument), disabled](Context& c) {
    swaggerRoute(c, *doc, disabled);
  };
}

}  // namespace vek::server
