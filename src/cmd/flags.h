// Options of the cluster connection, shared by `start` and `data`.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace vek::cmd {

// The parsed connection options. Values are kept as given until they are turned into
// connection settings.
struct BrontavixFlags {
  std::string seeds;  // "host[:tls-name][:port][,...]", empty while the built-in seed holds
  int defaultPort = 3000;
  std::string user;
  std::string password;
  std::string authMode;
  bool tlsEnable = false;
  std::string tlsName;
  std::string tlsProtocols;
  std::string tlsRootCAFile;
  std::string tlsRootCAPath;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsKeyFilePass;
};

// The process-wide connection options, with their defaults.
BrontavixFlags& brontavixFlags();

// Registers the connection options on `command`, bound to `flags`, in their documented order
// and with help texts wrapped at the help width.
void addBrontavixFlags(CLI::App& command, BrontavixFlags& flags);

}  // namespace vek::cmd
