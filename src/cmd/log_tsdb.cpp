/*
 * Turns the entries that pass the filters into time series blocks in a directory, in two passes.
 * The entries first go into an OpenMetrics writer, and its text is then fed piece by piece to the
 * block writer. Feeding must end before Finish, and the block list and skip counts are read after
 * it. Errors give status 1, while samples left out are logged and still give 0.
 */
#include "cmd/log_tsdb.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cmd/log_command.h"
#include "common/export/tsdb_writer.h"
#include "log/logger.h"

namespace vek::cmd {
namespace {

std::string utcText(std::int64_t millis) {
  // Floor rounds towards the past also before 1970: -1 ms becomes 23:59:59 of 1969-12-31, where a
  // plain cast would give midnight of 1970.
  const std::chrono::sys_seconds seconds{
      std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds{millis})};
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", seconds);
}

}  // namespace

// Fixed text: the log messages, the lines printed and the exit statuses
int writeTsdbBlocks(common::EntryStream& stream,
                    const std::vector<std::shared_ptr<const common::filters::Filter>>& filters,
                    std::vector<common::exports::Label> labels, const std::string& dir) {
  // The blocks hold the samples of the OpenMetrics export, whatever it takes from an entry.
  common::exports::OpenMetricsWriter exposition(std::move(labels));
  common::FilterEntriesTo(stream, filters, [&](const common::Entry& entry) {
    exposition.Add(entry);
    return true;
  });
  stream.Close();
  // Checked before Open, so a store that cannot be read leaves the directory untouched.
  if (stream.ReadFailed()) return 1;  // the loader has logged why
  auto writer = common::exports::TsdbBlockWriter::Open(dir);
  if (!writer) {
    log::Error("Failed to write blocks: {}", writer.error());
    return 1;
  }
  std::string failure;
  const bool complete = exposition.Write([&](std::string_view bytes) {
    auto fed = writer->Feed(bytes);
    if (!fed) failure = fed.error();
    return fed.has_value();
  });
  if (!complete) {
    // Only a rejected Feed sets the text; still empty, it means the export itself could not be
    // read back, so errno is reported.
    if (failure.empty())
      failure = fmt::format("cannot read the export back: {}", std::strerror(errno));
    log::Error("Failed to write blocks: {}", failure);
    return 1;
  }
  auto finished = writer->Finish();
  std::string lines;
  // Blocks are listed before the result of Finish is checked, so those written ahead of an error
  // are still reported.
  for (const auto& block : writer->Written()) {
    // The end is printed as the last millisecond inside the block: a maxTime of 7200000 shows as
    // 01:59:59.
    lines += fmt::format("{} {} {} {} series {} samples\n", block.ulid, utcText(block.minTime),
                         utcText(block.maxTime - 1), block.series, block.samples);
  }
  writeStdout(lines);
  if (!finished) {
    log::Error("Failed to write blocks: {}", finished.error());
    return 1;
  }
  if (exposition.LeftOut() != 0) {
    log::Error("Left out {} entries whose time did not increase within a series",
               exposition.LeftOut());
  }
  if (writer->CoveredSamples() != 0) {
    log::Error("Left out {} samples whose time blocks in {} already cover",
               writer->CoveredSamples(), dir);
  }
  if (writer->LateSamples() != 0) {
    log::Error("Left out {} samples whose time did not increase within a series",
               writer->LateSamples());
  }
  return 0;
}

}  // namespace vek::cmd
