// The agent: the run function of `start`, its start-up checks and the hourly schedule.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "client/client.h"
#include "client/connection_config.h"
#include "cmd/measure.h"

namespace vek::cmd {

// Tests that the store can be opened for writing through the layers the cycles use (created
// when missing). Error: "failed to initialize data store: <error>". Nothing when disabled.
std::expected<void, std::string> checkDataStore(const StoreOptions& store);

// NewClient, with the error "Failed to create new client with <seeds> : <error>".
std::expected<std::unique_ptr<client::Client>, std::string> createClient(
    const client::BrontavixConfig& settings);

// What `start` runs: the store the cycles write and the server reads, the server's port, and
// the measurement interval.
struct StartOptions {
  StoreOptions store;
  bool serverOnly = false;    // serve the store, measure nothing
  int agentPort = 8080;       // checked against the TCP range at start
  std::string agentAddress;   // the IP address listened on; "" for every interface
  std::string webConfigFile;  // TLS and basic authentication of the server; "" for none
  int logFrequency = 0;       // seconds between cycles; 0 for hourly (or every second in a
                              // development build)
};

// Store check, client, HTTP server, then the schedule; returns only the process's exit
// status when start-up fails (125; an agent port outside 0-65535 or a web configuration file
// that cannot be used fails like a port that cannot be opened, the latter before anything
// else is tried), or 0 in server-only mode when the server ends. From its start SIGHUP no
// longer ends the process (HttpServer::Serve says what it reloads).
int startScheduler(const client::BrontavixConfig& settings, const StartOptions& options);

}  // namespace vek::cmd
