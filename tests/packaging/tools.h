// Helpers of the packaging tests: the system's tools, files, scratch directories and the
// options that vek's help shows.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vek::testing {

// Where the tests find the sources, the generated completions and manual page, and the package.
inline const std::filesystem::path kSourceDir = VEK_SOURCE_DIR;
inline const std::filesystem::path kDocsDir = VEK_DOCS_DIR;

// The full path of a program found on PATH (or in the sbin directories); empty when missing.
std::string Tool(const std::string& name);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// A fresh, empty directory for the running test, removed by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The option names ("-f", "--store-file") that `vek <command> --help` lists, its own and the
// global ones; `command` empty for the root.
std::set<std::string> HelpOptions(const std::string& command);

// The names in the "Available Commands" list of `vek --help`.
std::set<std::string> HelpCommands();

}  // namespace vek::testing
