// The report's table shows names as the log does: a control character in a cluster or namespace
// name reaches neither the terminal nor the table's layout.
#include <gtest/gtest.h>

#include "common/report.h"

namespace vek::common::report {
namespace {

Entry named(std::string cluster, std::string ns) {
  Entry e;
  e.Time = *EntryTime::Parse("2024-01-02T00:00:00Z");
  e.ClusterName = std::move(cluster);
  e.Level = "info";
  e.UniqueDataBytes = 2048;
  e.MasterObjects = 2;
  e.Namespaces = std::map<std::string, NamespaceEntry>{{std::move(ns), {2, 2048}}};
  return e;
}

// `table` has `lines` lines and no byte below 0x20 (or DEL) but their line feeds.
void expectPlain(const std::string& table, std::size_t lines) {
  std::size_t count = 0;
  for (unsigned char c : table) {
    if (c == '\n') {
      ++count;
    } else {
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << int(c) << " in\n" << table;
    }
  }
  EXPECT_EQ(count, lines) << table;
}

TEST(Table, EscapesControlCharactersInNames) {
  const struct {
    std::string cluster, ns;
    std::string clusterCell, nsCell;
  } cases[] = {
      {"west\n2024-02  forged", "ns", "west\\n2024-02  forged", "ns"},
      {"\x1b[31mred\x1b[0m", "a\rb", "\\x1b[31mred\\x1b[0m", "a\\rb"},
      {"tab\there", std::string("nul\0x", 5), "tab\\there", "nul\\x00x"},
      {"c1\xc2\x9b"
       "2J",
       "bad\xff", "c1\\u009b2J", "bad\\xff"},
      {"plain \xc3\xa9t\xc3\xa9", "back\\slash", "plain \xc3\xa9t\xc3\xa9", "back\\\\slash"},
  };
  for (const auto& c : cases) {
    Builder b(Period::kMonth, std::nullopt, std::nullopt);
    b.Add(named(c.cluster, c.ns));
    const auto rows = b.Finish();
    const std::string table = Table(rows, Period::kMonth, true);
    SCOPED_TRACE(c.clusterCell);
    // Heading and row, a blank line, heading and row of the namespace block.
    expectPlain(table, 5);
    EXPECT_NE(table.find("2024-01  " + c.clusterCell + "  "), std::string::npos) << table;
    EXPECT_NE(table.find("  " + c.clusterCell + "  " + c.nsCell + "  "), std::string::npos)
        << table;
  }
}

}  // namespace
}  // namespace vek::common::report
