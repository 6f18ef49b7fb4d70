// Stores and expositions of the integration tests.
#include "integration/store_files.h"

#include <memory>

#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "common/handlers/json/json.h"
#include "support/process.h"

namespace vek::testing {

namespace h = common::handlers;

bool AppendToStore(const std::string& path, const std::vector<common::Entry>& entries) {
  // An entry passes from the outermost layer inwards: to JSON, then encrypted, then to the file.
  h::json::JSONEntryWriter writer(std::make_unique<h::cipher::CipherEntryWriter>(
      std::make_unique<h::file::FileHandler>(path, h::file::kWriterFlags)));
  if (!writer.Open()) return false;
  bool ok = true;
  // The call stands before `&& ok` so that later entries are still written after a failure.
  for (const auto& e : entries) ok = writer.WriteEntry(e) && ok;
  // Closes even when a write failed.
  return writer.Close() && ok;
}

std::vector<common::Entry> ReadStore(const std::string& path) {
  std::vector<common::Entry> out;
  h::json::JSONEntryReader reader(std::make_unique<h::cipher::CipherEntryReader>(
      std::make_unique<h::file::FileHandler>(path, h::file::kReaderFlags)));
  // An unopenable store and an empty one look the same to the caller.
  if (!reader.Open()) return out;
  while (auto entry = reader.ReadNext()) out.push_back(std::move(*entry));
  (void)reader.Close();
  return out;
}

std::map<std::string, double> ExpositionSamples(const std::string& text) {
  std::map<std::string, double> out;
  for (const auto& line : Lines(text)) {
    // Skips HELP and TYPE lines, which start with '#'.
    if (line.empty() || line[0] == '#' || line.starts_with("vek_uptime_seconds")) continue;
    // The last blank separates the value, since label values may hold blanks.
    auto blank = line.rfind(' ');
    // A repeated sample keeps its last value.
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

}  // namespace vek::testing
