#include "cmd/measure.h"

#include <chrono>
#include <exception>
#include <memory>

#include "common/entry.h"
#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/iowriter/iowriter.h"
#include "common/handlers/json/json.h"
#include "common/latest_entry.h"
#include "common/state.h"
#include "log/logger.h"

namespace vek::cmd {
namespace {

namespace handlers = common::handlers;

// The text of the fault being handled (inside a catch block).
std::string faultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Fixed text
    return "unknown fault";
  }
}

// Fixed text: the debug messages
std::unique_ptr<handlers::JSONEntryWriter> newWriterChain(const StoreOptions& store) {
  std::unique_ptr<handlers::EntryWriter> bottom;
  if (store.enabled) {
    log::Debug("Logging to logfile.\n");
    bottom =
        std::make_unique<handlers::file::FileHandler>(store.path, handlers::file::kWriterFlags);
    if (store.encrypted) {
      log::Debug("Adding cipher log handler");
      bottom = std::make_unique<handlers::cipher::CipherEntryWriter>(std::move(bottom));
    }
  } else {
    bottom = handlers::iowriter::IOEntryWriter::Discarding();
  }
  return std::make_unique<handlers::json::JSONEntryWriter>(std::move(bottom));
}

// Writes `entry` and closes the store (which syncs it); counts a store failure when either
// fails.
void storeEntry(handlers::JSONEntryWriter& writer, const common::Entry& entry,
                common::AgentState& state) {
  const bool written = writer.WriteEntry(entry).has_value();
  const bool closed = writer.Close().has_value();
  if (!written || !closed) state.storeFailures.fetch_add(1);
}

}  // namespace

// Fixed text: the debug messages (with their line feeds)
ConstantFields getLogConstantFields(const client::Client& client) {
  ConstantFields fields;
  if (auto name = client.ClusterName()) fields.clusterName = *name;
  if (auto generation = client.ClusterGeneration()) fields.clusterGeneration = *generation;
  fields.nodeCount = client.NodeCount();
  fields.hoursSinceStart = common::State().HoursSinceStart();
  log::Debug("Found cluster {} with nodes {}.\n", fields.clusterName, fields.nodeCount);
  log::Debug("Hours since start {}.\n", fields.hoursSinceStart);
  return fields;
}

// Fixed text (spelling kept: "Unabel", operators' filters search for it)
void LogUniqueData(const client::Client& client, const StoreOptions& store) {
  common::AgentState& state = common::State();
  ConstantFields fields;
  fields.hoursSinceStart = state.HoursSinceStart();
  bool clusterStable = false;
  std::int64_t totalMasterObjects = -1;
  std::int64_t totalUniqueDataBytes = -1;
  std::map<std::string, common::NamespaceEntry> nsEntries;
  std::vector<std::string> errors;
  std::unique_ptr<handlers::JSONEntryWriter> jsonHandler;
  bool opened = false;
  // This cycle's entry from what was gathered so far, taken now, with `errorTexts`.
  auto entryWith = [&](std::vector<std::string> errorTexts) {
    return common::NewEntry({.takenAt = std::chrono::system_clock::now(),
                             .cluster = fields.clusterName,
                             .generation = fields.clusterGeneration,
                             .stable = clusterStable,
                             .numNodes = fields.nodeCount,
                             .hoursRunning = fields.hoursSinceStart,
                             .numMasterObjects = totalMasterObjects,
                             .uniqueData = totalUniqueDataBytes,
                             .perNamespace = std::move(nsEntries),
                             .errorTexts = std::move(errorTexts)});
  };

  try {
    jsonHandler = newWriterChain(store);
    if (auto open = jsonHandler->Open(); !open) {
      log::Error("{}", open.error().Message());
      state.storeFailures.fetch_add(1);
      return;
    }
    opened = true;
    log::Debug("Logging initialized");

    client::ClusterStability before = client.IsClusterStable();
    client::UniqueDataResult unique = client.UniqueData();
    client::ClusterStability after = client.IsClusterStable();
    clusterStable = before.stable && after.stable && before.key == after.key;
    errors = std::move(before.errors);
    errors.insert(errors.end(), unique.errors.begin(), unique.errors.end());
    errors.insert(errors.end(), after.errors.begin(), after.errors.end());

    fields = getLogConstantFields(client);
    // A cluster of which the client knows no node was not measured: its empty answers are no
    // figures of zero.
    if (fields.nodeCount <= 0) errors.push_back(std::string(kNoNodeKnown));
    // Figures are recorded only from a complete gather: with any error of the unique-data query
    // (or no node to ask) the totals stay -1 ("not obtained") and no namespace is recorded.
    if (unique.errors.empty() && fields.nodeCount > 0) {
      totalMasterObjects = unique.figures.Total.MasterObjects;
      totalUniqueDataBytes = unique.figures.Total.UniqueDataBytes;
      if (unique.figures.Namespaces) {
        for (const auto& [name, figures] : *unique.figures.Namespaces) {
          nsEntries[name] = {figures.MasterObjects, figures.UniqueDataBytes};
        }
      }
    }

    if (!errors.empty()) {
      state.recentMissedSamples.fetch_add(1);
      state.totalMissedSamples.fetch_add(1);
    } else {
      state.recentMissedSamples.store(0);
    }
    common::Entry entry = entryWith(std::move(errors));
    // Published before the write: an entry whose write fails was still this cycle's attempt.
    common::Latest().Publish(entry);
    // A failed write is logged by the JSON layer; the cycle only counts it.
    storeEntry(*jsonHandler, entry, state);
  } catch (...) {
    // The cycle's fault boundary: a fault on this thread or in any of the query's worker threads
    // (the client rethrows those here) becomes the entry's one error.
    std::string fault = faultText();
    state.recentMissedSamples.fetch_add(1);
    state.totalMissedSamples.fetch_add(1);
    try {
      common::Entry entry = entryWith({std::move(fault)});
      common::Latest().Publish(entry);
      if (opened) {
        storeEntry(*jsonHandler, entry, state);
      } else {
        state.storeFailures.fetch_add(1);
        log::Error("JSON Handler never initialized.  Unabel to write entry.");
        log::Info("{}", common::EncodeEntry(entry));
      }
    } catch (...) {
      // Nothing more can be recorded; the next cycle runs as usual.
      log::Error("Could not record the fault of a measurement: {}", faultText());
    }
  }
}

}  // namespace vek::cmd
