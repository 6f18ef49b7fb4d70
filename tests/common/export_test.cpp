// The OpenMetrics and CSV writers of `vek log --format`.
#include <gtest/gtest.h>

#include <optional>

#include "common/export/csv.h"
#include "common/export/openmetrics.h"
#include "common/openmetrics_check.h"

namespace vek::common::exports {
namespace {

// The defaults set here (generation 7, stable, 3 nodes, level "info") reappear as literals in the
// expected texts below, so changing one breaks many tests. The time text must parse, because the
// result is dereferenced unchecked.
Entry entryAt(std::string_view time, std::string cluster, std::int64_t bytes,
              std::map<std::string, NamespaceEntry> namespaces = {}) {
  Entry e;
  e.Time = *EntryTime::Parse(time);
  e.ClusterName = std::move(cluster);
  e.ClusterGeneration = 7;
  e.ClusterStable = true;
  e.NodeCount = 3;
  e.Level = "info";
  // Integer division drops the remainder: 100 bytes give 10 objects, while 1 and -1 both give 0. A
  // test that needs an unknown object count has to set -1 itself.
  e.MasterObjects = bytes / 10;
  e.UniqueDataBytes = bytes;
  e.Namespaces = std::move(namespaces);
  // Engages the optional with an empty list, which stands for zero errors recorded rather than for
  // no list at all.
  e.Errors.emplace();
  return e;
}

// Joins the pieces the writer hands to its sink; returning true accepts each one. A failed Write
// is recorded without stopping the test, so the text gathered so far is still returned for the
// later messages.
std::string exposition(OpenMetricsWriter& writer) {
  std::string out;
  EXPECT_TRUE(writer.Write([&](std::string_view bytes) {
    out += bytes;
    return true;
  }));
  return out;
}

// Returns the matching lines in text order and without their line feeds. Each line of the text has
// to end in a line feed, since the next start is computed from its position.
std::vector<std::string> linesOf(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    // Callers end a sample prefix with "{" or with a first label, which keeps out families whose
    // name merely begins the same way.
    if (line.starts_with(prefix)) out.push_back(line);
    at = nl + 1;
  }
  return out;
}

// The exposition format wants all samples of a family together and each series unbroken, so the
// writer has to regroup entries that arrive by time and alternate between clusters.
TEST(OpenMetricsWriter, WritesEachFamilyAndSeriesWhole) {
  OpenMetricsWriter writer(std::vector<Label>{{"job", "vek"}});
  // Two clusters, namespaces that come and go, entries of the two clusters interleaved.
  writer.Add(entryAt("2024-01-01T00:00:00Z", "a", 100, {{"ns1", {1, 10}}, {"ns2", {2, 20}}}));
  writer.Add(entryAt("2024-01-01T00:00:00Z", "b", 500, {{"ns1", {5, 50}}}));
  // 01:00 at offset +01:00 is 00:00Z, the instant of the first entry of cluster a. Instants are
  // compared, not their texts, so the figures 110 and 11 appear nowhere in the output.
  writer.Add(entryAt("2024-01-01T01:00:00+01:00", "a", 110, {{"ns1", {1, 11}}}));  // a repeat
  writer.Add(entryAt("2024-01-01T01:00:00Z", "a", 120, {{"ns2", {2, 22}}}));
  writer.Add(entryAt("2024-01-01T01:00:00Z", "b", 510, {{"ns1", {5, 51}}}));
  const std::string text = exposition(writer);
  testing::OpenMetricsSummary summary;
  ASSERT_EQ(testing::CheckOpenMetrics(text, &summary), "") << text;
  // Two families per namespace and seven per cluster make nine; a new family in the writer changes
  // this count.
  EXPECT_EQ(summary.families, 9u);
  // The repeated instant of cluster a is left out of every series of a.
  EXPECT_EQ(writer.LeftOut(), 1);
  // 1704067200 is 2024-01-01T00:00:00Z and 1704070800 is one hour later. Both samples of a precede
  // those of b, although b's first entry was added before a's second.
  EXPECT_EQ(linesOf(text, "vek_cluster_unique_data_bytes{"),
            (std::vector<std::string>{
                R"(vek_cluster_unique_data_bytes{cluster="a",job="vek"} 100 1704067200)",
                R"(vek_cluster_unique_data_bytes{cluster="a",job="vek"} 120 1704070800)",
                R"(vek_cluster_unique_data_bytes{cluster="b",job="vek"} 500 1704067200)",
                R"(vek_cluster_unique_data_bytes{cluster="b",job="vek"} 510 1704070800)"}));
  // ns1 is absent from the second kept entry of a, so its series just stops after one sample and
  // no zero is filled in. The constant label job follows the writer's own labels.
  EXPECT_EQ(
      linesOf(text, "vek_namespace_unique_data_bytes{cluster=\"a\""),
      (std::vector<std::string>{
          R"(vek_namespace_unique_data_bytes{cluster="a",namespace="ns1",job="vek"} 10 1704067200)",
          R"(vek_namespace_unique_data_bytes{cluster="a",namespace="ns2",job="vek"} 20 1704067200)",
          R"(vek_namespace_unique_data_bytes{cluster="a",namespace="ns2",job="vek"} 22 1704070800)"}));
  // Two clusters share the family, yet its help line is written once.
  EXPECT_EQ(linesOf(text, "# HELP vek_cluster_unique_data_bytes"),
            std::vector<std::string>{"# HELP vek_cluster_unique_data_bytes Unique data bytes of "
                                     "the whole cluster in the latest entry."});
  EXPECT_TRUE(text.ends_with("# EOF\n"));
}

// A figure of -1 means it was not obtained. It gets no sample, and a family left without samples
// loses its TYPE line as well.
TEST(OpenMetricsWriter, FiguresNotObtainedHaveNoSample) {
  OpenMetricsWriter writer;
  // The namespace has -1 objects but 5 bytes. Each figure is judged by itself, so the bytes are
  // still written below.
  Entry e = entryAt("2024-01-01T00:00:00Z", "a", -1, {{"ns", {-1, 5}}});
  // entryAt turned -1 bytes into 0 objects, which would count as a measured figure, so the unknown
  // count is set by hand.
  e.MasterObjects = -1;
  e.NodeCount = -1;
  e.ClusterGeneration = -1;
  writer.Add(e);
  const std::string text = exposition(writer);
  ASSERT_EQ(testing::CheckOpenMetrics(text), "") << text;
  for (const char* family :
       {"vek_cluster_unique_data_bytes", "vek_cluster_master_objects", "vek_cluster_nodes",
        "vek_cluster_generation", "vek_namespace_master_objects"}) {
    // The two searches cover a sample line and a family header; the added "{" or space makes the
    // name match whole.
    EXPECT_EQ(text.find(std::string(family) + "{"), std::string::npos) << family;
    EXPECT_EQ(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  EXPECT_NE(
      text.find(R"(vek_namespace_unique_data_bytes{cluster="a",namespace="ns"} 5 1704067200)"),
      std::string::npos);
  // No node known: no stability check ran, so no sample of it either.
  EXPECT_EQ(text.find("vek_cluster_stable"), std::string::npos) << text;
  // The error list is present but empty, so the count is known and a sample of 0 is written.
  EXPECT_NE(text.find(R"(vek_entry_errors{cluster="a"} 0 1704067200)"), std::string::npos);
  EXPECT_NE(text.find(R"(vek_entry_timestamp_seconds{cluster="a"} 1704067200 1704067200)"),
            std::string::npos);
}

// Failed measurements, stored with -1 totals or (by older versions) with zeros at level "error",
// have no figure samples; one named "N/A" keeps the series of the last real name before it, as
// /metrics labels it. The whole exposition, computed by hand.
TEST(OpenMetricsWriter, FailedMeasurementsHaveNoFiguresAndKeepTheirSeries) {
  OpenMetricsWriter writer;
  Entry first = entryAt("2024-01-01T00:00:00Z", "a", 100, {{"ns", {1, 10}}});
  // Zero bytes also give zero objects. Together with level "error" these zeros are dropped, while
  // nodes, generation and stability of the same entry keep their samples at 1704070800.
  Entry older = entryAt("2024-01-01T01:00:00Z", "a", 0);  // a silent node, as stored before
  older.Level = "error";
  older.Errors = std::vector<std::string>{"timeout"};
  // This entry appears under cluster="a" at 1704074400. With 0 nodes it has a node sample of 0 but
  // none for stability, and its generation of -1 is left out.
  Entry gone = entryAt("2024-01-01T02:00:00Z", "N/A", -1);
  gone.Level = "error";
  gone.MasterObjects = -1;
  gone.NodeCount = 0;
  gone.ClusterGeneration = -1;
  gone.Errors = std::vector<std::string>{"no node"};
  // Has the same zero totals as the older entry, but its level is "info", so both zeros are
  // written at 1704078000.
  Entry empty = entryAt("2024-01-01T03:00:00Z", "a", 0);  // measured: nothing stored
  // The order matters: "N/A" takes the last real name added before it, which is a.
  for (const Entry* e : {&first, &older, &gone, &empty}) writer.Add(*e);
  const std::string text = exposition(writer);
  ASSERT_EQ(testing::CheckOpenMetrics(text), "") << text;
  EXPECT_EQ(text,
            "# TYPE vek_namespace_unique_data_bytes gauge\n"
            "# HELP vek_namespace_unique_data_bytes Unique data bytes of a namespace in the "
            "latest entry.\n"
            "vek_namespace_unique_data_bytes{cluster=\"a\",namespace=\"ns\"} 10 1704067200\n"
            "# TYPE vek_namespace_master_objects gauge\n"
            "# HELP vek_namespace_master_objects Master objects of a namespace in the latest "
            "entry.\n"
            "vek_namespace_master_objects{cluster=\"a\",namespace=\"ns\"} 1 1704067200\n"
            "# TYPE vek_cluster_unique_data_bytes gauge\n"
            "# HELP vek_cluster_unique_data_bytes Unique data bytes of the whole cluster in the "
            "latest entry.\n"
            "vek_cluster_unique_data_bytes{cluster=\"a\"} 100 1704067200\n"
            "vek_cluster_unique_data_bytes{cluster=\"a\"} 0 1704078000\n"
            "# TYPE vek_cluster_master_objects gauge\n"
            "# HELP vek_cluster_master_objects Master objects of the whole cluster in the latest "
            "entry.\n"
            "vek_cluster_master_objects{cluster=\"a\"} 10 1704067200\n"
            "vek_cluster_master_objects{cluster=\"a\"} 0 1704078000\n"
            "# TYPE vek_cluster_nodes gauge\n"
            "# HELP vek_cluster_nodes Nodes of the cluster in the latest entry.\n"
            "vek_cluster_nodes{cluster=\"a\"} 3 1704067200\n"
            "vek_cluster_nodes{cluster=\"a\"} 3 1704070800\n"
            "vek_cluster_nodes{cluster=\"a\"} 0 1704074400\n"
            "vek_cluster_nodes{cluster=\"a\"} 3 1704078000\n"
            "# TYPE vek_cluster_generation gauge\n"
            "# HELP vek_cluster_generation Cluster generation in the latest entry.\n"
            "vek_cluster_generation{cluster=\"a\"} 7 1704067200\n"
            "vek_cluster_generation{cluster=\"a\"} 7 1704070800\n"
            "vek_cluster_generation{cluster=\"a\"} 7 1704078000\n"
            "# TYPE vek_cluster_stable gauge\n"
            "# HELP vek_cluster_stable 1 when the cluster was stable over the latest "
            "measurement, else 0.\n"
            "vek_cluster_stable{cluster=\"a\"} 1 1704067200\n"
            "vek_cluster_stable{cluster=\"a\"} 1 1704070800\n"
            "vek_cluster_stable{cluster=\"a\"} 1 1704078000\n"
            "# TYPE vek_entry_errors gauge\n"
            "# HELP vek_entry_errors Errors recorded in the latest entry.\n"
            "vek_entry_errors{cluster=\"a\"} 0 1704067200\n"
            "vek_entry_errors{cluster=\"a\"} 1 1704070800\n"
            "vek_entry_errors{cluster=\"a\"} 1 1704074400\n"
            "vek_entry_errors{cluster=\"a\"} 0 1704078000\n"
            "# TYPE vek_entry_timestamp_seconds gauge\n"
            "# HELP vek_entry_timestamp_seconds Time of the latest entry, in seconds since the "
            "Unix epoch.\n"
            "vek_entry_timestamp_seconds{cluster=\"a\"} 1704067200 1704067200\n"
            "vek_entry_timestamp_seconds{cluster=\"a\"} 1704070800 1704070800\n"
            "vek_entry_timestamp_seconds{cluster=\"a\"} 1704074400 1704074400\n"
            "vek_entry_timestamp_seconds{cluster=\"a\"} 1704078000 1704078000\n"
            "# EOF\n");
}

TEST(OpenMetricsWriter, EscapesLabelValuesAndKeepsMilliseconds) {
  // The value holds a quote, a backslash and a line feed, the three characters the format escapes
  // inside label values. Unescaped, the line feed would split the sample in two.
  OpenMetricsWriter writer(std::vector<Label>{{"site", "a\"b\\c\nd"}});
  // A quarter of a second is written as .250, with three digits; the whole-second times in the
  // other tests carry no fraction.
  writer.Add(entryAt("2024-01-01T00:00:00.25Z", "x\"y", 1));
  // Half a second before the epoch has to print as -0.500. Rounding down gives -1 second plus 500
  // milliseconds, and joining those two parts as they are would read -1.500.
  writer.Add(entryAt("1969-12-31T23:59:59.5Z", "old", 1));
  const std::string text = exposition(writer);
  ASSERT_EQ(testing::CheckOpenMetrics(text), "") << text;
  EXPECT_NE(
      text.find(
          R"(vek_cluster_unique_data_bytes{cluster="x\"y",site="a\"b\\c\nd"} 1 1704067200.250)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({cluster="old",site="a\"b\\c\nd"} 1 -0.500)"), std::string::npos);
  std::string invalid;
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  AppendEscaped(invalid,
                "a\xff"
                "b");
  // The invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD, and the letters around it stay.
  EXPECT_EQ(invalid,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(OpenMetricsWriter, SpilledSeriesReadBackInOrder) {
  // Tiny spool memory and many entries: the chunks go through the temporary file.
  OpenMetricsWriter spilled({}, 1024), kept;
  for (int i = 0; i < 3000; ++i) {
    // Entries lie one hour apart, so no instant repeats within a cluster and none is left out.
    const auto t = std::chrono::sys_seconds{std::chrono::hours{480000 + i}};
    // Odd steps go to a and even ones to b, so both clusters' series grow in turn. Step 0 has
    // figures of 0, which are measured values and still get samples.
    Entry e = entryAt(EntryTime{t, 0, 0}.Format(), i % 2 ? "a" : "b", 1000 + i,
                      {{"n1", {i, i}}, {"n2", {i, 2 * i}}});
    spilled.Add(e);
    kept.Add(e);
  }
  const std::string a = exposition(spilled), b = exposition(kept);
  testing::OpenMetricsSummary summary;
  ASSERT_EQ(testing::CheckOpenMetrics(a, &summary), "");
  // Each entry has two namespaces with two figures each plus seven cluster figures: 3000 times 11
  // is 33000 samples.
  EXPECT_EQ(summary.samples, 3000u * 11);  // 4 of the namespaces, 7 of the cluster
  // The writer with the default memory limit is the reference: the limit may change where chunks
  // are held but not one byte of the result.
  EXPECT_EQ(a, b);
}

// A label is split at its first "=", so values may be empty or contain "=" themselves. The names
// cluster and namespace are refused because the writer sets them on its own samples, where a
// second one would clash.
TEST(Labels, NamesAreCheckedAndNotRepeated) {
  struct Case {
    std::vector<std::string> texts;
    bool ok;
  } cases[] = {
      {{"job=vek", "instance=db1:8080"}, true},
      {{"_x=", "a1=b=c"}, true},
      {{"job"}, false},
      {{"1job=x"}, false},
      {{"jo-b=x"}, false},
      {{"=x"}, false},
      {{"__name__=x"}, false},
      {{"cluster=x"}, false},
      {{"namespace=x"}, false},
      {{"job=a", "job=b"}, false},
      {{"job=\xff"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.front());
    // One bad or repeated label makes the whole list fail; the good ones are not returned alone.
    EXPECT_EQ(ParseLabels(c.texts).has_value(), c.ok);
  }
  EXPECT_EQ(ParseLabel("a1=b=c"), (Label{"a1", "b=c"}));
}

// The cases sit on both sides of each limit of the encoding: the first and last character of a
// length, overlong forms, surrogates and the end of Unicode.
TEST(Labels, ValuesMustBeWellFormedUtf8AtEveryBoundary) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"\x7f", true},
      {"\x80", false},              // a continuation byte alone
      {"\xc0\x80", false},          // overlong (U+0000 in two bytes)
      {"\xc1\xbf", false},          // overlong (U+007F in two bytes)
      {"\xc2\x80", true},           // U+0080, the first two-byte character
      {"\xdf\xbf", true},           // U+07FF
      {"\xc2", false},              // cut short
      {"\xc2\x41", false},          // not followed by a continuation byte
      {"\xe0\x9f\xbf", false},      // overlong (U+07FF in three bytes)
      {"\xe0\xa0\x80", true},       // U+0800
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xed\xa0\x80", false},      // U+D800, a surrogate
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xe2\x82", false},          // cut short
      {"\xf0\x8f\xbf\xbf", false},  // overlong (U+FFFF in four bytes)
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},  // no such lead byte
      {"\xff", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, so a failure message stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.value));
    // The value stands between "a" and "z", so a sequence cut short is followed by an ordinary
    // letter instead of the end of the text.
    EXPECT_EQ(ParseLabel("job=a" + c.value + "z").has_value(), c.ok);
  }
}

// A comma, quote, line feed or carriage return forces quotes, and a quote inside is doubled. An
// empty field stays empty, without quotes.
TEST(Csv, FieldsAreQuotedOnlyWhenNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendCsvField(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(Csv, OneRowPerEntryAndNamespace) {
  // The namespaces are given as b, a but come out as a, b, because the map sorts them. 300 bytes
  // make 30 objects in the cluster's row.
  Entry e = entryAt("2021-07-02T15:26:29-07:00", "west, 1", 300, {{"b", {2, 20}}, {"a", {-1, 10}}});
  e.Level = "error";
  e.Errors = std::vector<std::string>{"node \"x\" failed", "second"};
  std::string out;
  AppendEntryCsv(out, e);
  EXPECT_EQ(EntryCsvHeader(),
            "time,cluster_name,namespace,hours_since_start,cluster_generation,cluster_stable,"
            "node_count,level,master_objects,unique_data_bytes,errors\r\n");
  // The first row is the whole cluster, with an empty namespace cell and the errors; namespace
  // rows leave the errors cell empty. Quotes are escaped twice: JSON turns "x" into \"x\", then
  // CSV doubles each quote. Unlike in OpenMetrics, an unknown figure is written as -1, and the
  // time keeps its own offset.
  EXPECT_EQ(out,
            "2021-07-02T15:26:29-07:00,\"west, 1\",,0,7,true,3,error,30,300,"
            "\"[\"\"node \\\"\"x\\\"\" failed\"\",\"\"second\"\"]\"\r\n"
            "2021-07-02T15:26:29-07:00,\"west, 1\",a,0,7,true,3,error,-1,10,\r\n"
            "2021-07-02T15:26:29-07:00,\"west, 1\",b,0,7,true,3,error,2,20,\r\n");
}

// Lists that joined texts would mix up each get a cell of their own, which reads back as the
// list; an entry without errors leaves the cell empty.
TEST(Csv, ErrorsCellIsOneJsonArray) {
  // No list and an empty list both give an empty cell, but a list holding one empty text gives
  // [""], so the two stay distinct when read back.
  const struct {
    std::optional<std::vector<std::string>> errors;
    std::string cell;
  } cases[] = {
      {std::nullopt, ""},
      {std::vector<std::string>{}, ""},
      {std::vector<std::string>{""}, "\"[\"\"\"\"]\""},
      {std::vector<std::string>{"", "x"}, "\"[\"\"\"\",\"\"x\"\"]\""},
      {std::vector<std::string>{"x"}, "\"[\"\"x\"\"]\""},
      {std::vector<std::string>{"a\nb"}, "\"[\"\"a\\nb\"\"]\""},
      {std::vector<std::string>{"a", "b"}, "\"[\"\"a\"\",\"\"b\"\"]\""},
      {std::vector<std::string>{"<tab>\t\\"}, "\"[\"\"\\u003ctab\\u003e\\t\\\\\"\"]\""},
  };
  for (const auto& c : cases) {
    Entry e = entryAt("2024-01-01T00:00:00Z", "c", 10);
    e.Errors = c.errors;
    std::string out;
    AppendEntryCsv(out, e);
    // 10 bytes give 1 object, hence the 1,10 before the errors cell.
    EXPECT_EQ(out, "2024-01-01T00:00:00Z,c,,0,7,true,3,info,1,10," + c.cell + "\r\n") << c.cell;
  }
}

}  // namespace
}  // namespace vek::common::exports
