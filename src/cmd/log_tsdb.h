// `vek log --format tsdb --output DIR`: the store's history as Prometheus TSDB blocks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/export/openmetrics.h"
#include "common/filters/filter.h"
#include "common/loader.h"

namespace vek::cmd {

// Writes the samples of the entries that pass `filters` (those of `vek log --format openmetrics`
// with the same `labels`) as TSDB blocks into `dir`, which is made when missing, leaving out the
// time that blocks already there cover; prints one line per block written on standard output.
// Returns 0, or 1 after an error (logged); blocks written before the error stay.
int writeTsdbBlocks(common::EntryStream& stream,
                    const std::vector<std::shared_ptr<const common::filters::Filter>>& filters,
                    std::vector<common::exports::Label> labels, const std::string& dir);

}  // namespace vek::cmd
