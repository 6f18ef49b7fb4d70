// Whole-file and whole-directory readers, used for option values given as files.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vek::common {

// Reads the whole file at `path` (made absolute first). With `removeTrailingNewLine`, one
// final line feed is removed. On failure returns "failed to read from file `<absolute
// path>`: `<cause>`".
std::expected<std::string, std::string> ReadFromFile(const std::string& path,
                                                     bool removeTrailingNewLine);

// Reads every entry of the directory at `path` (made absolute first), sorted by name, with
// ReadFromFile. If the directory cannot be listed, the error names the directory; if one entry
// fails (a subdirectory included), the error names that entry's bare name with its cause, and
// nothing is returned.
std::expected<std::vector<std::string>, std::string> ReadFromPath(const std::string& path,
                                                                  bool removeTrailingNewLine);

}  // namespace vek::common
