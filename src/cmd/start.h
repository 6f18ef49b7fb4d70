// The agent: the run function of `start`, its start-up checks and the hourly schedule.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "client/client.h"
#include "client/connection_config.h"

namespace vek::cmd {

// Tests that the store can be opened for writing through the layers the cycles use (created
// when missing). Error: "failed to initialize data store: <error>". Nothing when disabled.
std::expected<void, std::string> checkDataStore(bool enableDataStore, const std::string& dataStore,
                                                bool enableEncryption);

// NewClient, with the error "Failed to create new client with <seeds> : <error>".
std::expected<std::unique_ptr<client::Client>, std::string> createClient(
    const client::BrontavixConfig& settings);

// Store check, client, HTTP server, then the schedule; returns only the process's exit
// status when start-up fails (125; an agent port outside 0-65535 fails like a port that cannot
// be opened), or 0 in server-only mode when the server ends.
int startScheduler(const client::BrontavixConfig& settings, bool useDataStore,
                   const std::string& dataStore, bool enableEncryption, bool serverOnly,
                   int agentPort, int logFrequency);

}  // namespace vek::cmd
