// Fuzzes the configuration file end to end: the file is read from disk, parsed as TOML, checked
// against the built-in schema and applied to the real command tree of one command, exactly as
// `vek <command> --config-file FILE` does. The first byte chooses the command (and whether an
// instance name is given); the rest is the file. The outcome must be one of the two statuses,
// and an applied file must leave connection settings the client can be given.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/conf.h"
#include "cmd/flags.h"
#include "cmd/root.h"
#include "fuzz_check.h"
#include "quiet_log.h"

namespace {

// A private folder for the one file each run writes, removed at exit.
const std::string& filePath() {
  static const std::string path = [] {
    std::string dir = "/tmp/vek-fuzz-config-XXXXXX";
    Check(mkdtemp(dir.data()) != nullptr);
    std::string file = dir + "/bxtools.conf";
    static const std::string removeDir = dir;
    static const std::string removeFile = file;
    std::atexit([] {
      unlink(removeFile.c_str());
      rmdir(removeDir.c_str());
    });
    return file;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  {
    std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
  }
  static const char* const kCommands[] = {"log", "start", "data"};
  std::vector<std::string> args{"vek", kCommands[mode % 3], "--config-file", filePath()};
  if (mode & 4) {
    args.push_back("--instance");
    args.push_back("a");
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());

  auto tree = vek::cmd::NewTree();
  auto command = vek::cmd::ParseArgs(*tree, static_cast<int>(argv.size()), argv.data());
  Check(command.has_value());  // the command line itself is always valid
  const int status = vek::cmd::initConfig(*tree, **command);
  Check(status == 0 || status == vek::cmd::kConfigErrorStatus);
  if (status == 0 && mode % 3 != 0) {
    vek::client::BrontavixConfig conf;
    vek::cmd::setBrontavixConf(conf, tree->connection);
  }
  return 0;
}
