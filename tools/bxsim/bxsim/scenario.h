// Scenario files: a TOML description of a simulated cluster (members, builds, namespaces and
// their statistics, users, TLS, faults), read into the options of bxsim::Cluster.
//
//   [cluster]
//   name = "prod"              # cluster-name
//   key = "ABCDEF012345"       # cluster-stable: answer; generated when absent
//   security = true            # default false
//   session_ttl = 86400        # seconds; 0 sends tokens without lifetime
//   ipv6 = false               # members also listen on ::1
//   tls_name = "bxsim.test"    # name peers are announced with under TLS
//
//   [users]
//   admin = "secret"
//
//   [tls]                      # paths relative to the scenario file
//   cert = "server.pem"
//   key = "server.key"
//   client_ca = "ca.pem"       # optional
//   require_client_cert = false
//
//   [[namespaces]]
//   name = "test"
//   replication_factor = 2
//   stats = { master_objects = 1000, device_used_bytes = 4096 }
//
//   [[nodes]]
//   name = "BB9000000000001"   # generated when absent (and always when count > 1)
//   count = 1                  # this entry stands for `count` members
//   port = 3000                # 0 or absent: ephemeral
//   build = "7.0.0.1"
//   features = "pscans;query-show;batch-any;pquery"
//   rack = 0
//   access_addresses = ["10.0.0.1:3000"]
//   alternate_addresses = []
//   namespaces = { test = { master_objects = 500 } }   # per-member statistics
//   info = { "custom-command" = "answer" }             # extra exact info answers
//   faults = { hang = false, drop = false, refuse = false, delay_ms = 0, close_after_bytes = 10,
//              error_answer = "ERROR::x", garbage_header = false, oversized_header = 1048577,
//              oversized_body = false }
//
// Unknown keys are errors, so a misspelt setting never passes silently.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bxsim/cluster.h"

namespace bxsim {

struct Scenario {
  ClusterOptions cluster;
  std::vector<MemberConfig> members;
};

// Parses scenario text; relative TLS paths are read from `baseDir`. Fails with a message that
// names the offending key or the TOML error and its line.
std::expected<Scenario, std::string> ParseScenario(std::string_view text,
                                                   const std::filesystem::path& baseDir);
// Reads and parses a scenario file.
std::expected<Scenario, std::string> LoadScenario(const std::filesystem::path& file);

}  // namespace bxsim
