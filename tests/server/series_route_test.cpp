// GET /v1/series over real HTTP: the reduced columns keep every bucket's extremes and error
// marks, the CSV form is the export's, and bad parameters answer 400.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/export/csv.h"
#include "common/latest_entry.h"
#include "server/fake_entries.h"
#include "server/http_client.h"

namespace vek::server::testing {
namespace {

constexpr std::int64_t kJuly1 = 1625097600;  // 2021-07-01T00:00:00Z

// The first array of numbers (null as nullopt) after `"key":` and any opening brackets.
std::vector<std::optional<std::int64_t>> column(const std::string& body, const std::string& key) {
  std::vector<std::optional<std::int64_t>> out;
  auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return out;
  at = body.find_first_not_of('[', body.find('[', at));
  while (at < body.size() && body[at] != ']') {
    if (body.compare(at, 4, "null") == 0) {
      out.emplace_back();
      at += 4;
    } else {
      char* end = nullptr;
      out.emplace_back(std::strtoll(body.c_str() + at, &end, 10));
      at = static_cast<std::size_t>(end - body.c_str());
      if (body[at] == '.') at = body.find_first_of(",]", at);
    }
    if (body[at] == ',') ++at;
  }
  return out;
}

// Hourly entries from 2021-07-01T00:00:00Z with the given cluster bytes; objects 10 + i.
std::vector<common::Entry> hourly(const std::vector<std::int64_t>& bytes) {
  std::vector<common::Entry> out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    common::Entry e;
    e.Time.instant = std::chrono::sys_seconds(std::chrono::seconds(kJuly1 + 3600 * i));
    e.ClusterName = "c1";
    e.Level = "info";
    e.UniqueDataBytes = bytes[i];
    e.MasterObjects = 10 + static_cast<std::int64_t>(i);
    e.Namespaces = std::map<std::string, common::NamespaceEntry>{
        {"b", {1, bytes[i] < 0 ? -1 : bytes[i] / 2}}, {"a", {2, 7}}};
    e.Errors = std::vector<std::string>{};
    out.push_back(std::move(e));
  }
  return out;
}

class SeriesRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::Latest().Reset();
    handler_->path = "/nowhere/vek.store";  // no store's last entry stands in for the latest
    server_ = std::make_unique<TestServer>(handler_);
  }
  void TearDown() override { common::Latest().Reset(); }
  std::shared_ptr<FakeEntryHandler> handler_ = std::make_shared<FakeEntryHandler>();
  std::unique_ptr<TestServer> server_;
};

TEST_F(SeriesRouteTest, ReducedColumnsKeepEveryBucketsPeakAndTrough) {
  // One peak and one trough inside the span, a -1 that is not a figure.
  handler_->entries = hourly({100, 100, 100, 100, 900, 100, 100, 40, -1, 100, 100, 100});
  const auto& entries = handler_->entries;
  struct Case {
    const char* target;
    std::size_t maxPoints;
  } cases[] = {{"/v1/series?width=1", 2}, {"/v1/series?width=2", 4}, {"/v1/series?width=3", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult r = Get(server_->Port(), c.target);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body.rfind("{\"count\":12,", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("\"namespaces\":[\"a\",\"b\"]"), std::string::npos);
    auto time = column(r.body, "time");
    auto bytes = column(r.body, "unique_data_bytes");
    auto objects = column(r.body, "master_objects");
    ASSERT_LE(time.size(), c.maxPoints);
    ASSERT_EQ(bytes.size(), time.size());
    ASSERT_EQ(objects.size(), time.size());
    std::int64_t peak = 0, trough = 1000;
    for (auto v : bytes) {
      if (!v) continue;
      peak = std::max(peak, *v);
      trough = std::min(trough, *v);
    }
    EXPECT_EQ(peak, 900);
    EXPECT_EQ(trough, 40);
    EXPECT_EQ(time.front(), kJuly1);
    EXPECT_EQ(time.back(), kJuly1 + 11 * 3600);
    EXPECT_EQ(objects.back(), 21);
    EXPECT_NE(r.body.find("\"peaks\":{\"unique_data_bytes\":{\"peak\":900,\"peak_time\":"
                          "\"2021-07-01T04:00:00Z\"},\"master_objects\":{\"peak\":21,"
                          "\"peak_time\":\"2021-07-01T11:00:00Z\"}}"),
              std::string::npos);
    EXPECT_NE(r.body.find("\"last\":" + common::EncodeEntry(entries.back()) + ",\"latest\":null}"),
              std::string::npos);
  }
  // Wide enough: every entry is its own point, the -1 a gap.
  HttpResult r = Get(server_->Port(), "/v1/series");
  auto time = column(r.body, "time");
  auto bytes = column(r.body, "unique_data_bytes");
  ASSERT_EQ(time.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(time[i], kJuly1 + 3600 * static_cast<std::int64_t>(i));
    if (entries[i].UniqueDataBytes < 0) {
      EXPECT_FALSE(bytes[i].has_value());
    } else {
      EXPECT_EQ(bytes[i], entries[i].UniqueDataBytes);
    }
  }
  EXPECT_NE(r.body.find("\"bucket_seconds\":1,"), std::string::npos);
  EXPECT_EQ(handler_->openStreams->load(), 0) << "every load is released";
}

// The buckets are of the shortest power-of-two length that leaves at most `width` of them, and
// each gives its first and last entry time: computed here from the times alone, for every
// width from one bucket to one per entry.
TEST_F(SeriesRouteTest, BucketsAreTheShortestThatFitTheWidth) {
  handler_->entries = hourly({5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  std::vector<std::int64_t> times;
  for (const auto& e : handler_->entries)
    times.push_back(e.Time.instant.time_since_epoch().count());
  for (std::size_t width = 1; width <= times.size() + 1; ++width) {
    SCOPED_TRACE(width);
    int shift = 0;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> buckets;  // first and last
    for (;; ++shift) {
      buckets.clear();
      for (std::int64_t t : times) {
        auto [it, added] = buckets.try_emplace(t >> shift, t, t);
        it->second.second = std::max(it->second.second, t);
      }
      if (buckets.size() <= width) break;
    }
    std::vector<std::optional<std::int64_t>> wantTime;
    for (const auto& [key, span] : buckets) {
      wantTime.emplace_back(span.first);
      if (span.second != span.first) wantTime.emplace_back(span.second);
    }
    HttpResult r = Get(server_->Port(), "/v1/series?width=" + std::to_string(width));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.rfind(fmt::format("{{\"count\":12,\"bucket_seconds\":{},", 1ll << shift), 0),
              0u)
        << r.body;
    EXPECT_EQ(column(r.body, "time"), wantTime) << r.body;
  }
}

// `last` is the range's latest entry by time, not the last one stored: a clock stepped back
// stores earlier times after later ones. Of two entries at the same time, the later stored.
TEST_F(SeriesRouteTest, LastIsTheLatestInTimeWhenTheClockStepsBack) {
  auto entries = hourly({100, 200, 300, 400, 500});
  entries[3].Time.instant -= std::chrono::minutes(150);  // 01:30, after 02:00 in the store
  entries[4].Time.instant -= std::chrono::hours(4);      // 00:00 again
  handler_->entries = entries;
  HttpResult r = Get(server_->Port(), "/v1/series");
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(",\"last\":" + common::EncodeEntry(entries[2]) + ",\"latest\":null}"),
            std::string::npos)
      << r.body;
  auto tied = entries;
  tied[4].Time = tied[2].Time;
  handler_->entries = tied;
  r = Get(server_->Port(), "/v1/series");
  EXPECT_NE(r.body.find(",\"last\":" + common::EncodeEntry(tied[4]) + ",\"latest\":null}"),
            std::string::npos)
      << r.body;
}

// A failed measurement has no figures: null in every column (a gap), whether it was stored with
// -1 totals or, by an older version, with zeros at level "error"; no peak comes from it. A real
// zero measured without errors stays 0. `latest` is the agent's latest entry, whatever the range.
TEST_F(SeriesRouteTest, FailedMeasurementsAreGapsAndLatestIsTheAgents) {
  auto entries = hourly({100, 0, -1, 0, 50});
  for (std::size_t i : {1, 2}) {
    entries[i].Level = "error";
    entries[i].MasterObjects = entries[i].UniqueDataBytes;
    entries[i].Namespaces = std::map<std::string, common::NamespaceEntry>{};
    entries[i].Errors = std::vector<std::string>{"no node"};
  }
  handler_->entries = entries;
  common::Entry agentsLatest = entries.back();
  agentsLatest.Time.instant += std::chrono::hours(100);
  common::Latest().Publish(agentsLatest);
  HttpResult r = Get(server_->Port(), "/v1/series?end=2021-07-01T03:00:00Z");
  ASSERT_EQ(r.status, 200u);
  using V = std::optional<std::int64_t>;
  EXPECT_EQ(column(r.body, "unique_data_bytes"), (std::vector<V>{100, {}, {}, 0})) << r.body;
  EXPECT_EQ(column(r.body, "master_objects"), (std::vector<V>{10, {}, {}, 13})) << r.body;
  // The namespace columns follow the cluster's: "a" then "b".
  const auto nsA = r.body.find("],[", r.body.find("\"unique_data_bytes\":"));
  EXPECT_EQ(r.body.compare(nsA, 17, "],[7,null,null,7]"), 0) << r.body;
  EXPECT_NE(r.body.find("\"peaks\":{\"unique_data_bytes\":{\"peak\":100,"), std::string::npos);
  EXPECT_NE(r.body.find(",\"last\":" + common::EncodeEntry(entries[3]) +
                        ",\"latest\":" + common::EncodeEntry(agentsLatest) + "}"),
            std::string::npos)
      << r.body;
  // The peak of a range holding only failed measurements is null, not 0.
  HttpResult failed =
      Get(server_->Port(), "/v1/series?start=2021-07-01T01:00:00Z&end=2021-07-01T02:00:00Z");
  EXPECT_NE(failed.body.find("\"peaks\":{\"unique_data_bytes\":{\"peak\":null,"), std::string::npos)
      << failed.body;
}

TEST_F(SeriesRouteTest, ErrorMarksAreKeptAndTheRangeApplies) {
  handler_->entries = FourEntries();  // entries 1 and 3 (07-02, 07-04) have an error
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/series",
       "\"errors\":[{\"time\":1625184000,\"entries\":1,\"errors\":[\"node \\u003ca\\u003e "
       "failed\"]},"
       "{\"time\":1625356800,\"entries\":1,\"errors\":[\"node \\u003ca\\u003e failed\"]}]"},
      // One bucket: one mark at the first entry with errors, counting both.
      {"/v1/series?width=1",
       "\"errors\":[{\"time\":1625184000,\"entries\":2,\"errors\":[\"node \\u003ca\\u003e "
       "failed\"]}]"},
      {"/v1/series?start=2021-07-03T00:00:00Z&end=2021-07-03T12:00:00Z", "\"errors\":[]"},
      {"/v1/series?start=2021-07-03T00:00:00Z",
       "\"errors\":[{\"time\":1625356800,\"entries\":1,\"errors\":[\"node \\u003ca\\u003e "
       "failed\"]}]"},
  };
  for (const auto& [target, marks] : cases) {
    SCOPED_TRACE(target);
    HttpResult r = Get(server_->Port(), target);
    ASSERT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find(marks), std::string::npos) << r.body;
  }
  EXPECT_EQ(Get(server_->Port(), "/v1/series?start=2021-08-01T00:00:00Z").body,
            "{\"count\":0,\"bucket_seconds\":1,\"namespaces\":[],\"time\":[],"
            "\"unique_data_bytes\":[[]],\"master_objects\":[[]],\"errors\":[],\"peaks\":{"
            "\"unique_data_bytes\":{\"peak\":null,\"peak_time\":null},\"master_objects\":{"
            "\"peak\":null,\"peak_time\":null}},\"last\":null,\"latest\":null}");
}

TEST_F(SeriesRouteTest, CsvIsTheExportOfTheRange) {
  handler_->entries = FourEntries();
  HttpResult r = Get(server_->Port(), "/v1/series?format=csv&start=2021-07-02T00:00:00Z");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("content-type"), "text/csv; charset=utf-8; header=present");
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"vek.csv\"");
  std::string want(common::exports::EntryCsvHeader());
  for (std::size_t i = 1; i < 4; ++i) common::exports::AppendEntryCsv(want, handler_->entries[i]);
  EXPECT_EQ(r.body, want);
}

TEST_F(SeriesRouteTest, BadParametersAnswer400AndALoadFailure500) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/series?width=0", "Invalid value for width \"0\""},
      {"/v1/series?width=10001", "Invalid value for width \"10001\""},
      {"/v1/series?width=-5", "Invalid value for width \"-5\""},
      {"/v1/series?width=12px", "Invalid value for width \"12px\""},
      {"/v1/series?width=", "Invalid value for width \"\""},
      {"/v1/series?format=xml", "Invalid value for format \"xml\""},
      {"/v1/series?start=2021-07-02", "Invalid value for start time \"2021-07-02\""},
      {"/v1/series?end=x", "Invalid value for end time \"x\""},
      {"/v1/series?start=2021-07-03T00:00:00Z&end=2021-07-02T00:00:00Z",
       "Unable to filter entries by time: start time must come before end time"},
  };
  ExpectErrorAnswers(server_->Port(), 400, cases);
  handler_->loadError = kMissingStore;
  ExpectErrorAnswers(server_->Port(), 500,
                     {{"/v1/series", kLoadFailure}, {"/v1/series?format=csv", kLoadFailure}});
}

}  // namespace
}  // namespace vek::server::testing
