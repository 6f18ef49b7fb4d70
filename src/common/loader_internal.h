// The loader's internals that tests and benchmarks may use: a load over a reader stack of the
// caller's. Not part of the common module's interface; programs call LoadEntries.
#pragma once

#include <expected>
#include <memory>

#include "common/handlers/store.h"
#include "common/loader.h"

namespace vek::common::detail {

// Opens `reader` (logging "Failed to open handler: <error>" and returning the error when it
// fails) and starts the loading task over it, which takes the reader over.
std::expected<EntryStream, handlers::StoreError> loadEntries(
    std::unique_ptr<handlers::JSONEntryReader> reader);

}  // namespace vek::common::detail
