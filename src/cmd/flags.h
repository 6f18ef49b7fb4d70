// Options of the cluster connection, shared by `start` and `data`, and their value types.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection_config.h"
#include "client/host_tls_port.h"
#include "cmd/flag_value.h"

namespace vek::cmd {

// Seed hosts, "host[:tls-name][:port][,...]". The first value given replaces the built-in seed
// (127.0.0.1:3000); later values are appended.
class HostTLSPortSliceFlag final : public FlagValue {
 public:
  HostTLSPortSliceFlag();
  // Splits at "," and replaces (first time) or appends the items. Stops at the first item
  // that fails and returns its error; items appended before it stay.
  std::expected<void, std::string> Set(std::string_view text) override;
  std::string String() const override;
  // Fixed text: the type name shown in help
  std::string Type() const override { return "host[:tls-name][:port][,...]"; }
  // Once a value was given, further ones are appended.
  bool Adds() const override { return !default_; }

  // Empties the list and appends each item; stops at the first failure.
  std::expected<void, std::string> Replace(const std::vector<std::string_view>& items);
  // Parses one item and adds it at the end; on error the list is unchanged.
  std::expected<void, std::string> Append(std::string_view item);
  std::vector<std::string> GetSlice() const;

  bool default_ = true;
  client::HostTLSPortSlice Seeds;
};

// A secret, given in clear or as env:VAR, env-b64:VAR, b64:TEXT or file:PATH.
class PasswordFlag final : public FlagValue {
 public:
  std::expected<void, std::string> Set(std::string_view text) override;
  std::string String() const override { return value; }
  // Fixed text: the type name shown in help
  std::string Type() const override {
    return "\"env-b64:<env-var>,b64:<b64-pass>,file:<pass-file>,<clear-pass>\"";
  }
  std::string value;
};

// One PEM document, given as env-b64:VAR, b64:TEXT or a file name.
class CertFlag final : public FlagValue {
 public:
  std::expected<void, std::string> Set(std::string_view text) override;
  std::string String() const override { return value; }
  // Fixed text: the type name shown in help
  std::string Type() const override { return "env-b64:<cert>,b64:<cert>,<cert-file-name>"; }
  std::string value;
};

// The PEM documents of every file of a directory, in name order.
class CertPathFlag final : public FlagValue {
 public:
  std::expected<void, std::string> Set(std::string_view text) override;
  std::string String() const override;
  // Fixed text: the type name shown in help
  std::string Type() const override { return "<cert-path-name>"; }
  std::vector<std::string> value;
};

// Authentication modes by name.
const std::map<std::string, int, std::less<>>& authModeMap();

// INTERNAL (0), EXTERNAL (1) or PKI (2), by name in any case.
class authModeFlag final : public FlagValue {
 public:
  std::expected<void, std::string> Set(std::string_view text) override;
  std::string String() const override;
  // Fixed text: the type name shown in help
  std::string Type() const override { return "INTERNAL,EXTERNAL,PKI"; }
  int value = 0;
};

// A TLS version range in the form of Apache's SSLProtocol directive.
class tlsProtocolsFlag final : public FlagValue {
 public:
  std::expected<void, std::string> Set(std::string_view text) override;
  std::string String() const override;
  // Fixed text: the type name shown in help
  std::string Type() const override {
    return "\"[[+][-]all] [[+][-]TLSv1] [[+][-]TLSv1.1] [[+][-]TLSv1.2]\"";
  }
  client::TLSProtocol min = client::kTLSv1_2;
  client::TLSProtocol max = client::kTLSv1_2;
};

// The parsed connection options.
struct BrontavixFlags {
  HostTLSPortSliceFlag hosts;
  int defaultPort = 3000;
  std::string user;
  PasswordFlag password;
  authModeFlag authMode;
  bool tlsEnable = false;
  std::string tlsName;
  tlsProtocolsFlag tlsProtocols;
  CertFlag tlsRootCAFile;
  CertPathFlag tlsRootCAPath;
  CertFlag tlsCertFile;
  CertFlag tlsKeyFile;
  PasswordFlag tlsKeyFilePass;
};

// Parses "host[:tls-name][:port]" or "[host][:tls-name][:port]". Errors: "does not match any
// expected formats"; "failed to parse port : <reason>".
std::expected<client::HostTLSPort, std::string> parseHostTLSPort(std::string_view text);

// Allowed forms of certFlagFormatParser.
enum class ValueForm { kEnv, kEnvB64, kB64, kFile };

// Resolves "form:rest" for the allowed forms (checked in the order env, env-b64, b64, file).
// Returns the empty text when no allowed form matches; a decoding or read error otherwise.
std::expected<std::string, std::string> certFlagFormatParser(std::string_view text,
                                                             const std::vector<ValueForm>& forms);

// Registers the connection options on `command`, bound to `flags`, in their documented order,
// with help texts wrapped at the help width.
void addBrontavixFlags(CLI::App& command, OptionSet& options, BrontavixFlags& flags);

// Fills `conf` from the options: seeds (shared, not copied), user, password and mode; the TLS
// material and protocol range only when TLS is enabled; then every seed without a port gets
// the default port and every seed without a TLS name gets --tls-name when that is set.
void setBrontavixConf(client::BrontavixConfig& conf, const BrontavixFlags& flags);

}  // namespace vek::cmd
