// GET /v1/report over real HTTP: the report's JSON for the asked periods and range, and the
// errors of its parameters.
#include "common/report.h"
#include "server/fake_entries.h"
#include "server/http_client.h"

namespace vek::server::testing {
namespace {

class ReportRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_->entries = FourEntries();  // 2021-07-01 .. 2021-07-04, one a day at 00:00Z
    server_ = std::make_unique<TestServer>(handler_);
  }
  // The report `vek report --format json` gives for the same entries and range.
  std::string expected(common::report::Period period, const char* start, const char* end) {
    std::optional<common::EntryTime> s, e;
    if (start) s = *common::EntryTime::Parse(start);
    if (end) e = *common::EntryTime::Parse(end);
    common::report::Builder builder(period, s, e);
    for (const auto& entry : handler_->entries) {
      if ((!s || !(entry.Time.instant < s->instant)) && (!e || !(e->instant < entry.Time.instant)))
        builder.Add(entry);
    }
    return common::report::Json(builder.Finish());
  }
  std::shared_ptr<FakeEntryHandler> handler_ = std::make_shared<FakeEntryHandler>();
  std::unique_ptr<TestServer> server_;
};

TEST_F(ReportRouteTest, AnswersTheReportOfTheAskedPeriodsAndRange) {
  using common::report::Period;
  struct Case {
    const char* target;
    Period period;
    const char* start;
    const char* end;
    std::size_t periods;
  } cases[] = {
      {"/v1/report", Period::kMonth, nullptr, nullptr, 1},
      {"/v1/report?by=day", Period::kDay, nullptr, nullptr, 4},
      // 2021-07-01 is a Thursday: the first ISO week ends on Sunday the 4th.
      {"/v1/report?by=week", Period::kWeek, nullptr, nullptr, 1},
      {"/v1/report?by=day&start=2021-07-02T00:00:00Z&end=2021-07-03T00:00:00Z", Period::kDay,
       "2021-07-02T00:00:00Z", "2021-07-03T00:00:00Z", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult r = Get(server_->Port(), c.target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, expected(c.period, c.start, c.end));
    std::size_t periods = 0;
    for (auto at = r.body.find("\"cluster_name\""); at != std::string::npos;
         at = r.body.find("\"cluster_name\"", at + 1))
      ++periods;
    EXPECT_EQ(periods, c.periods);
  }
  // The month of the four entries: 744 hours, four of them measured, the peak on the 4th.
  EXPECT_NE(
      Get(server_->Port(), "/v1/report")
          .body.find("\"entries\":4,\"error_entries\":2,\"hours\":744,\"hours_measured\":4,"
                     "\"unique_data_bytes\":{\"peak\":2003,\"peak_time\":\"2021-07-04T00:00:00Z\","
                     "\"mean\":2002,\"last\":2003}"),
      std::string::npos);
  EXPECT_EQ(handler_->openStreams->load(), 0) << "every load is released";
}

// A clock stepped back stored entries of the asked range after a later one: the report still
// counts every entry inside the range, and a failed measurement (an older store's zeros at level
// "error") is an entry but no measured hour.
TEST_F(ReportRouteTest, EveryEntryInsideTheRangeCountsWhereverItIsStored) {
  auto four = FourEntries();
  common::Entry failed = four[1];
  failed.Time = *common::EntryTime::Parse("2021-07-02T05:00:00Z");
  failed.MasterObjects = 0;
  failed.UniqueDataBytes = 0;
  failed.Namespaces = std::map<std::string, common::NamespaceEntry>{};
  // Stored order: 07-01, 07-04 (past the range's end), then 07-02 and 07-02T05 after the step.
  handler_->entries = {four[0], four[3], four[1], failed};
  HttpResult r = Get(server_->Port(),
                     "/v1/report?by=month&start=2021-07-01T00:00:00Z&end=2021-07-03T00:00:00Z");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            "{\"periods\":[{\"start\":\"2021-07-01T00:00:00Z\",\"end\":\"2021-08-01T00:00:00Z\","
            "\"cluster_name\":\"brontavix-west-1\",\"entries\":3,\"error_entries\":2,"
            "\"hours\":49,\"hours_measured\":2,\"unique_data_bytes\":{\"peak\":2001,"
            "\"peak_time\":\"2021-07-02T00:00:00Z\",\"mean\":2001,\"last\":2001},"
            "\"master_objects\":{\"peak\":1001,\"peak_time\":\"2021-07-02T00:00:00Z\","
            "\"mean\":1001,\"last\":1001},\"namespaces\":{\"test\":{\"unique_data_bytes\":{"
            "\"peak\":2001,\"peak_time\":\"2021-07-02T00:00:00Z\",\"mean\":2001,\"last\":2001},"
            "\"master_objects\":{\"peak\":1001,\"peak_time\":\"2021-07-02T00:00:00Z\","
            "\"mean\":1001,\"last\":1001}}}}]}");
  EXPECT_EQ(handler_->openStreams->load(), 0) << "every load is released";
}

TEST_F(ReportRouteTest, BadParametersAnswer400AndALoadFailure500) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/report?by=hour", "Invalid value for by \"hour\""},
      {"/v1/report?start=2021-07-02", "Invalid value for start time \"2021-07-02\""},
      {"/v1/report?end=x", "Invalid value for end time \"x\""},
      {"/v1/report?start=2021-07-03T00:00:00Z&end=2021-07-02T00:00:00Z",
       "Unable to filter entries by time: start time must come before end time"},
  };
  ExpectErrorAnswers(server_->Port(), 400, cases);
  handler_->loadError = kMissingStore;
  ExpectErrorAnswers(server_->Port(), 500, {{"/v1/report", kLoadFailure}});
}

}  // namespace
}  // namespace vek::server::testing
