/*
 * Reads files whole into strings, either one file or each entry of a directory. Both public
 * functions resolve the path with absolute and read through readWhole. That returns the bare
 * cause, so the caller chooses which name failure puts in the message.
 */
#include "common/file_readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vek::common {
namespace {

namespace fs = std::filesystem;

std::string failure(const std::string& name, const std::string& cause) {
  // Fixed text
  return fmt::format("failed to read from file `{}`: `{}`", name, cause);
}

// The path made absolute and cleaned ("" is the working directory; no trailing slash).
std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
  // An unresolvable path is used as given, leaving the later open or listing to report the
  // trouble.
  if (ec) return path;
  // Works on the text alone, without following links: "/a/b/../c/" becomes "/a/c/", and the loop
  // below then trims the slash.
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Reads a regular file or fails with the system's reason (a directory is refused).
std::expected<std::string, std::string> readWhole(const std::string& path) {
  std::error_code ec;
  // Tested first because opening a directory as a stream can succeed on some systems. A missing
  // path is no directory and fails at the open below.
  if (fs::is_directory(path, ec)) return std::unexpected(std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  // Checks the input stream only: an empty file sets the fail bit on `content`, and still yields
  // an empty string.
  if (in.bad()) return std::unexpected(std::strerror(errno));
  return content.str();
}

}  // namespace

std::expected<std::string, std::string> ReadFromFile(const std::string& path,
                                                     bool removeTrailingNewLine) {
  std::string abs = absolute(path);
  auto content = readWhole(abs);
  if (!content) return std::unexpected(failure(abs, content.error()));
  // Removes one line feed only: "a\n\n" becomes "a\n".
  if (removeTrailingNewLine && !content->empty() && content->back() == '\n') content->pop_back();
  return content;
}

std::expected<std::vector<std::string>, std::string> ReadFromPath(const std::string& path,
                                                                  bool removeTrailingNewLine) {
  std::string abs = absolute(path);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(failure(abs, ec.message()));
  // Directory order is unspecified, so names are sorted for a repeatable result. The order is by
  // bytes: "10" comes before "9".
  std::sort(names.begin(), names.end());

  std::vector<std::string> documents;
  documents.reserve(names.size());
  for (const auto& name : names) {
    auto content = readWhole((fs::path(abs) / name).string());
    // The first failure drops the documents read so far.
    if (!content) return std::unexpected(failure(name, content.error()));
    if (removeTrailingNewLine && !content->empty() && content->back() == '\n') {
      content->pop_back();
    }
    documents.push_back(std::move(*content));
  }
  return documents;
}

}  // namespace vek::common
