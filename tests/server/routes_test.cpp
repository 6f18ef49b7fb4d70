// The /v1 routes over real HTTP on 127.0.0.1: bodies byte-exact, status codes, content types.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "common/spool.h"
#include "common/state.h"
#include "docs/docs.h"
#include "server/fake_entries.h"
#include "server/http_client.h"

namespace vek::server::testing {
namespace {

// Compared as a whole string, so a change in the charset part or its spacing fails the tests too.
constexpr const char* kJson = "application/json; charset=utf-8";

// One request and its expected answer. A null error means the body must list the entries at the
// picked indices; otherwise picked is ignored and the body must be the error object.
struct RouteCase {
  const char* target;
  unsigned status;
  std::vector<int> picked;  // entries expected for a 200 answer
  const char* error;        // the exact error text for a 400/500 answer
};

// Gives each test its own handler and running server. The handler is shared with the server, so a
// test can change its fields between requests and the next answer reflects the change.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_->entries = FourEntries();
    server_ = std::make_unique<TestServer>(handler_);
  }
  std::shared_ptr<FakeEntryHandler> handler_ = std::make_shared<FakeEntryHandler>();
  // Declared after handler_, so it is destroyed first and the server goes down while the fixture
  // still holds the handler.
  std::unique_ptr<TestServer> server_;
};

// Walks the filters through one table. Both ends of a range are inclusive: start=1&end=2 gives
// entries 1 and 2. A key filter narrows the range further: start=1 leaves 1, 2 and 3, and
// level=error then leaves 1 and 3.
TEST_F(RoutesTest, EntryRoutesAnswerAsDocumented) {
  // %2B is an escaped plus sign. Times are compared as instants, so 02:00 at +02:00 equals
  // midnight UTC and finds entry 1. A negative start index is accepted, while 9223372036854775808
  // is one more than a signed 64-bit integer holds and is refused. A carriage return and line feed
  // in a value are dropped from the error text, which is why a%0D%0Ab is quoted as "ab".
  const RouteCase cases[] = {
      {"/v1/entries", 200, {0, 1, 2, 3}, nullptr},
      {"/v1/entries?key=level&val=error", 200, {1, 3}, nullptr},
      {"/v1/entries?key=level", 200, {}, nullptr},
      {"/v1/entries?key=node_count&val=3", 200, {0, 1, 2, 3}, nullptr},
      {"/v1/entries?key=cluster_stable&val=false", 200, {2}, nullptr},
      {"/v1/entries?key=ClusterStable&val=yes", 200, {}, nullptr},
      {"/v1/entries?key=time&val=2021-07-02T02:00:00%2B02:00", 200, {1}, nullptr},
      {"/v1/entries?key=namespaces&val=test", 200, {}, nullptr},
      {"/v1/entries?val=info",
       400,
       {},
       "Unable to filter entries by key value: missing key for provided value \"info\""},
      {"/v1/entries?val=a%0D%0Ab",
       400,
       {},
       "Unable to filter entries by key value: missing key for provided value \"ab\""},
      {"/v1/entries/range/index", 200, {0, 1, 2, 3}, nullptr},
      {"/v1/entries/range/index?start=1&end=2", 200, {1, 2}, nullptr},
      {"/v1/entries/range/index?start=-5&end=0", 200, {0}, nullptr},
      {"/v1/entries/range/index?start=%2B2", 200, {2, 3}, nullptr},
      {"/v1/entries/range/index?start=1&key=level&val=error", 200, {1, 3}, nullptr},
      {"/v1/entries/range/index?start=2&end=1",
       400,
       {},
       "Unable to filter entries by index: start index must come before end index"},
      {"/v1/entries/range/index?start=x", 400, {}, "Invalid value for start index \"x\""},
      {"/v1/entries/range/index?start=", 400, {}, "Invalid value for start index \"\""},
      // At most one sign.
      {"/v1/entries/range/index?start=%2B-3", 400, {}, "Invalid value for start index \"+-3\""},
      {"/v1/entries/range/index?end=-%2B3", 400, {}, "Invalid value for end index \"-+3\""},
      {"/v1/entries/range/index?start=%2B%2B1", 400, {}, "Invalid value for start index \"++1\""},
      {"/v1/entries/range/index?start=%2B1&end=2", 200, {1, 2}, nullptr},
      {"/v1/entries/range/index?end=9223372036854775808",
       400,
       {},
       "Invalid value for end index \"9223372036854775808\""},
      {"/v1/entries/range/index?val=info",
       400,
       {},
       "Unable to filter entries by key value: missing key for provided value \"info\""},
      {"/v1/entries/range/time?start=2021-07-02T00:00:00Z", 200, {1, 2, 3}, nullptr},
      {"/v1/entries/range/time?start=2021-07-02T02:00:00%2B02:00&end=2021-07-03T00:00:00Z",
       200,
       {1, 2},
       nullptr},
      {"/v1/entries/range/time?end=2021-07-02T00:00:00.5Z&key=level&val=info", 200, {0}, nullptr},
      {"/v1/entries/range/time?end=bad", 400, {}, "Invalid value for end time \"bad\""},
      {"/v1/entries/range/time?start=2021-07-02 00:00:00Z",
       400,
       {},
       "Invalid value for start time \"2021-07-02 00:00:00Z\""},
      {"/v1/entries/range/time?start=2021-07-03T00:00:00Z&end=2021-07-02T00:00:00Z",
       400,
       {},
       "Unable to filter entries by time: start time must come before end time"},
      {"/v1/entries/range/time?val=%3Cb%3E",
       400,
       {},
       "Unable to filter entries by key value: missing key for provided value \"<b>\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    std::string target = tc.target;
    // A blank is sent escaped; the expected message shows it decoded.
    for (auto pos = target.find(' '); pos != std::string::npos; pos = target.find(' ')) {
      // The replacement holds no blank itself, so searching again from the front comes to an end.
      target.replace(pos, 1, "%20");
    }
    HttpResult r = Get(server_->Port(), target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("content-type"), kJson);
    std::string want;
    if (tc.error != nullptr) {
      // AppendJsonString supplies the quotes around the text as well as the escapes, so only the
      // key and the braces are written here. The escapes themselves are pinned by a literal in
      // ErrorTextsAreEscapedForSafeEmbedding.
      want = "{\"error\":";
      common::AppendJsonString(want, tc.error);
      want += "}";
    } else {
      // An empty picked list still expects a 200 with the body EntriesBody builds for no entries,
      // not an error.
      want = EntriesBody(handler_->entries, tc.picked);
    }
    EXPECT_EQ(r.body, want);
  }
  // Checked after the whole table, so the requests refused with 400 must have given back their
  // streams as well.
  EXPECT_EQ(handler_->openStreams->load(), 0) << "every load is released";
}

TEST_F(RoutesTest, ErrorTextsAreEscapedForSafeEmbedding) {
  HttpResult r = Get(server_->Port(), "/v1/entries?val=%3Cb%3E%26");
  // Spelled out by hand instead of built with AppendJsonString, so a change in the encoder's
  // escaping of <, > and & shows up here.
  EXPECT_EQ(r.body,
            "{\"error\":\"Unable to filter entries by key value: missing key for provided value "
            "\\\"\\u003cb\\u003e\\u0026\\\"\"}");
}

// The last target has a bad start index as well as a failing load. It must answer 500, which fixes
// the order on the range route: load first, then parse the index.
TEST_F(RoutesTest, LoadFailureAnswers500OnEveryEntryRoute) {
  handler_->loadError = "open /nowhere/vek.store: no such file or directory";
  for (const char* target : {"/v1/entries", "/v1/entries/range/index", "/v1/entries/range/time",
                             "/v1/entries/range/index?start=x"}) {
    SCOPED_TRACE(target);
    HttpResult r = Get(server_->Port(), target);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.Header("content-type"), kJson);
    EXPECT_EQ(r.body,
              "{\"error\":\"Failed to load entries: open /nowhere/vek.store: no such file or "
              "directory\"}");
  }
  // A bad key/value pair on /entries is refused before anything is loaded.
  EXPECT_EQ(Get(server_->Port(), "/v1/entries?val=v").status, 400u);
}

// Covers the routes that need no entries, and paths that resemble a route without being one.
TEST_F(RoutesTest, PingHealthAndUnknownPaths) {
  HttpResult ping = Get(server_->Port(), "/v1/ping");
  EXPECT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ping.body, "ping");

  HttpResult health = Get(server_->Port(), "/v1/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.Header("content-type"), kJson);
  // The whole body is compared, so the order of the keys matters. The hours stay 0 because the
  // test ends long before a full hour has passed.
  EXPECT_EQ(health.body,
            "{\"hours_since_start\":0,\"recent_missed_since_start\":0,"
            "\"total_missed_since_start\":0}");

  // The server runs inside the test process and reads the same State object, so setting the
  // counters here is enough to change the next health answer.
  common::State().recentMissedSamples = 2;
  common::State().totalMissedSamples = 5;
  EXPECT_EQ(Get(server_->Port(), "/v1/health").body,
            "{\"hours_since_start\":0,\"recent_missed_since_start\":2,"
            "\"total_missed_since_start\":5}");
  // State outlives this test's server, so the counters go back to 0. Otherwise a later test in the
  // same process that expects zeros, like the first health check above, would fail.
  common::State().recentMissedSamples = 0;
  common::State().totalMissedSamples = 0;

  // Paths must match in full: a missing /v1 prefix, an extra trailing slash or just the front part
  // of a longer route finds nothing.
  for (const char* target : {"/v1/nope", "/ping", "/v1/ping/", "/v1/entries/range"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(server_->Port(), target).status, 404u);
  }
}

TEST(RouterTest, AbsoluteFormAndHeadReachTheGetRoutes) {
  struct Case {
    const char* target;
    const char* origin;
  } cases[] = {
      {"/v1/ping", "/v1/ping"},
      {"http://127.0.0.1:8080/v1/ping", "/v1/ping"},
      {"HTTPS://example.org/v1/entries?key=a&val=b", "/v1/entries?key=a&val=b"},
      {"http://example.org", "/"},
      {"http://example.org?x=1", "/?x=1"},
      {"/v1/entries?val=http://x/y", "/v1/entries?val=http://x/y"},
      {"1http://x/v1/ping", "1http://x/v1/ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginForm(c.target), c.origin) << c.target;

  Router router;
  // Echoes the query value, so a body of "1" shows that x=1 survived the removal of the host part.
  router.GET("/v1/ping", [](Context& c) { c.String(200, c.Query("x")); });
  for (const char* method : {"GET", "HEAD"}) {
    // Calls the router directly, with no socket involved. At this level HEAD yields the same body
    // as GET.
    Response r = router.Handle(Request{method, "http://h:1/v1/ping?x=1", "127.0.0.1", {}, {}});
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(r.body, "1") << method;
  }
  // The path exists but is registered for GET alone; another method is answered with 404, not 405.
  EXPECT_EQ(router.Handle(Request{"POST", "/v1/ping", "127.0.0.1", {}, {}}).status, 404u);
}

TEST(RawStoreTest, SendsTheFileAsAnAttachment) {
  // The process id keeps test processes running side by side out of one another's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vek-raw-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "vek.store";
  const std::string bytes = "00aabbcc\n11ddeeff\n";
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file is closed before a request reads it.
  std::ofstream(path) << bytes;

  auto handler = std::make_shared<FakeEntryHandler>();
  TestServer server(handler);

  // Set after the server has started: the path is asked for on each request, which lets the cases
  // below switch files without a new server.
  handler->path = path.string();
  HttpResult ok = Get(server.Port(), "/v1/raw-store");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, bytes);
  EXPECT_EQ(ok.Header("content-disposition"), "attachment; filename=\"vek.store\"");

  struct Case {
    std::string path;
    unsigned status;
  };
  const Case cases[] = {
      {(dir / "missing.store").string(), 404}, {dir.string(), 500},  // a directory is never listed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    handler->path = tc.path;
    EXPECT_EQ(Get(server.Port(), "/v1/raw-store").status, tc.status);
  }
  if (::geteuid() != 0) {  // root reads every file
    // The loop above left the path on the directory, so it is pointed back at the real file. With
    // all permission bits removed the file exists but can't be opened, which must give 403 and not
    // 404.
    handler->path = path.string();
    ::chmod(path.c_str(), 0);
    EXPECT_EQ(Get(server.Port(), "/v1/raw-store").status, 403u);
  }

  // The path still names something that fails by itself, so the check of the body is what proves
  // that this error text is the one reported.
  handler->fileError = "no store configured";
  HttpResult err = Get(server.Port(), "/v1/raw-store");
  EXPECT_EQ(err.status, 500u);
  EXPECT_EQ(err.body, "{\"error\":\"no store configured\"}");
  // Also removes the file with no permissions, since deleting needs write access to the directory,
  // not to the file.
  std::filesystem::remove_all(dir);
}

// The store read through the real loader: written by the store layers, served by the routes.
TEST(StoreFileTest, DefaultEntryHandlerServesAStoreFile) {
  namespace h = common::handlers;
  // A different prefix from the raw store test, so the two directories can't collide within one
  // process.
  auto dir = std::filesystem::temp_directory_path() / ("vek-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "vek.store").string();
  auto entries = FourEntries();
  {
    // The layers are built from the bottom up, and each takes ownership of the one beneath: JSON
    // over cipher over file. Only the outermost writer is opened, written and closed.
    auto file = std::make_unique<h::file::FileHandler>(path, h::file::kWriterFlags);
    auto cipher = std::make_unique<h::cipher::CipherEntryWriter>(std::move(file));
    h::json::JSONEntryWriter writer(std::move(cipher));
    ASSERT_TRUE(writer.Open().has_value());
    for (const auto& e : entries) ASSERT_TRUE(writer.WriteEntry(e).has_value());
    // Must come before the servers below read the file, so that they see a complete store.
    ASSERT_TRUE(writer.Close().has_value());
  }
  TestServer present(std::make_shared<defaultEntryHandler>(path));
  EXPECT_EQ(Get(present.Port(), "/v1/entries").body, EntriesBody(entries, {0, 1, 2, 3}));
  EXPECT_EQ(Get(present.Port(), "/v1/entries/range/index?start=1&end=2").body,
            EntriesBody(entries, {1, 2}));
  HttpResult raw = Get(present.Port(), "/v1/raw-store");
  EXPECT_EQ(raw.status, 200u);
  // Only the length is compared: the raw route must send the file as it lies on disk, not the
  // decoded entries.
  EXPECT_EQ(raw.body.size(), std::filesystem::file_size(path));

  // One missing file gives two different answers: the entry routes report a failed load with 500,
  // the raw route says 404.
  TestServer missing(std::make_shared<defaultEntryHandler>((dir / "none.store").string()));
  for (const char* target : {"/v1/entries", "/v1/entries/range/index", "/v1/entries/range/time"}) {
    SCOPED_TRACE(target);
    HttpResult r = Get(missing.Port(), target);
    EXPECT_EQ(r.status, 500u);
    // Just the prefix is compared, as the rest of the message comes from the loader.
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"Failed to load entries: ")) << r.body;
  }
  EXPECT_EQ(Get(missing.Port(), "/v1/raw-store").status, 404u);
  std::filesystem::remove_all(dir);
}

// A quote in the name gets a backslash so that it doesn't end the quoted string. A name with a
// carriage return and line feed switches to the percent-encoded filename* form, which keeps the
// line break out of the header.
TEST(AttachmentTest, FileNameIsThePartAfterTheLastSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/log/brontavix/vek.store", "attachment; filename=\"vek.store\""},
      {"vek.store", "attachment; filename=\"vek.store\""},
      {"/tmp/a\"b", "attachment; filename=\"a\\\"b\""},
      {"/tmp/a\r\nb", "attachment; filename*=UTF-8''a%0D%0Ab"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(attachmentDisposition(path), want) << path;
}

}  // namespace
}  // namespace vek::server::testing

namespace vek::server::testing {
namespace {

// When the answers waiting for their clients hold all the server's room for answers, a new
// answer that would pass it is refused with 503 and Retry-After; room given back serves again.
TEST(AnswerRoom, AnAnswerPastTheRoomIsRefusedWith503) {
  auto handler = std::make_shared<FakeEntryHandler>();
  handler->entries = FourEntries();
  TestServer server(handler);
  // The budget is shared by the whole process, so the old limit is saved here and must be put
  // back.
  common::SpoolBudget& room = common::AnswerSpoolBudget();
  const std::uint64_t limit = room.Limit();
  // Counted from what is already in use, so the room left is 100 bytes whatever earlier answers
  // still hold.
  room.SetLimit(room.Used() + 100);  // less than the four entries' JSON
  HttpResult entries = Get(server.Port(), "/v1/entries");
  HttpResult csv = Get(server.Port(), "/v1/series?format=csv");
  // Restored before the checks, so later requests and tests get the full room even if an
  // expectation fails.
  room.SetLimit(limit);
  // Both the JSON and the CSV answer must be refused in the same way.
  for (const HttpResult* r : {&entries, &csv}) {
    EXPECT_EQ(r->status, 503u);
    EXPECT_EQ(r->Header("retry-after"), "10");
    EXPECT_NE(r->body.find("\"error\":\"Service Unavailable: answers waiting for their clients"),
              std::string::npos)
        << r->body;
  }
  // The same request that was refused now succeeds, so the refusal left nothing behind that blocks
  // later answers.
  EXPECT_EQ(Get(server.Port(), "/v1/entries").status, 200u);
  EXPECT_EQ(handler->openStreams->load(), 0) << "every load is released";
}

}  // namespace
}  // namespace vek::server::testing
