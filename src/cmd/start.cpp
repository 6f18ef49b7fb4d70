#include "cmd/start.h"

#include <csignal>
#include <ctime>
#include <stop_token>

#include "cmd/measure.h"
#include "cmd/schedule.h"
#include "common/handlers/cipher/cipher.h"
#include "common/handlers/file/file_handler.h"
#include "log/logger.h"
#include "server/server.h"
#include "vek/build_settings.h"

namespace vek::cmd {
namespace {

using namespace std::chrono;
namespace handlers = common::handlers;

// Fixed text: the exit status of a failed start
constexpr int kStartFailure = 125;

// "2024-03-05 10:00:00 +0100 CET" in the local zone.
// Fixed text: the time form of the start message
std::string localText(system_clock::time_point time) {
  std::time_t t = system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(buf, n);
}

// The agent port as a TCP port, or the reason it is not one.
// Fixed text
std::expected<std::uint16_t, std::string> tcpPort(int agentPort) {
  if (agentPort < 0 || agentPort > 65535) {
    return std::unexpected(
        fmt::format("invalid agent port {}: a TCP port is between 0 and 65535", agentPort));
  }
  return static_cast<std::uint16_t>(agentPort);
}

}  // namespace

// Fixed text
std::expected<void, std::string> checkDataStore(const StoreOptions& store) {
  if (!store.enabled) return {};
  std::unique_ptr<handlers::EntryWriter> writer =
      std::make_unique<handlers::file::FileHandler>(store.path, handlers::file::kCheckFlags);
  if (store.encrypted) {
    writer = std::make_unique<handlers::cipher::CipherEntryWriter>(std::move(writer));
  }
  auto opened = writer->Open();
  if (!opened) {
    return std::unexpected(
        fmt::format("failed to initialize data store: {}", opened.error().Message()));
  }
  (void)writer->Close();
  return {};
}

// Fixed text: the messages
std::expected<std::unique_ptr<client::Client>, std::string> createClient(
    const client::BrontavixConfig& settings) {
  auto created = client::NewClient(settings);
  if (!created) {
    std::string cause = created.error() ? created.error()->Error() : "unknown error";
    return std::unexpected(fmt::format("Failed to create new client with {} : {}",
                                       client::String(settings.Seeds), cause));
  }
  log::Debug("Created new client");
  return std::move(*created);
}

// Fixed text: the log messages and exit statuses of `vek start`
int startScheduler(const client::BrontavixConfig& settings, const StartOptions& options) {
  // SIGHUP asks an agent to reload, never to end. Until the HTTP server takes the signal over
  // (it reloads the TLS certificate or logs that there is nothing to reload), it is ignored:
  // a reload sent while the cluster is still being found must not end the start-up either.
  std::signal(SIGHUP, SIG_IGN);
  const StoreOptions& store = options.store;
  const int agentPort = options.agentPort;
  const int logFrequency = options.logFrequency;
  // A port outside the TCP range would otherwise be truncated into some other port.
  auto port = tcpPort(agentPort);
  // The web configuration is checked before the store and the cluster: a server that cannot
  // be secured as asked must not start at all.
  server::WebSecurity security;
  if (!options.webConfigFile.empty()) {
    auto loaded = server::LoadWebSecurity(options.webConfigFile);
    if (!loaded) {
      // Nothing was scheduled, let alone run: the refusal is the whole story.
      log::Error("Unable to start server : {}", loaded.error());
      return kStartFailure;
    }
    security = std::move(*loaded);
  }
  auto serverConfig = [&] {
    server::ServerConfig config;
    config.storePath = store.path;
    config.port = *port;
    config.listenAddress = options.agentAddress;
    config.security = security;
    config.version = std::string(build::kVersion);
    return config;
  };
  if (options.serverOnly) {
    auto served = port ? server::NewServer(serverConfig())
                       : std::expected<std::unique_ptr<server::HttpServer>, std::string>(
                             std::unexpected(port.error()));
    if (!served) {
      log::Error("Unable to start server : {}", served.error());
      return kStartFailure;
    }
    (*served)->Wait();
    return 0;
  }
  if (auto checked = checkDataStore(store); !checked) {
    log::Error("{}", checked.error());
    log::Error("An error occurred on the first scheduled run of brontavix-vek");
    return kStartFailure;
  }
  auto client = createClient(settings);
  if (!client) {
    log::Error("{}", client.error());
    log::Error("An error occurred on the first scheduled run of brontavix-vek");
    return kStartFailure;
  }
  if (!port) {
    log::Error("Unable to start server : {}", port.error());
    log::Error("An error occurred on the first scheduled run of vek");
    return kStartFailure;
  }
  auto httpServer = server::NewServer(serverConfig());
  if (!httpServer) {
    log::Error("Unable to start server : {}", httpServer.error());
    log::Error("An error occurred on the first scheduled run of vek");
    return kStartFailure;
  }

  SystemClock clock;
  system_clock::duration interval = hours{1};
  system_clock::time_point first;
  if (build::Production() == "true" && logFrequency == 0) {
    first = roundUpTime(hours{1}, clock.Now());
  } else {
    interval = seconds{logFrequency != 0 ? logFrequency : 1};
    first = roundUpTime(seconds{1}, clock.Now());
  }
  log::Info("Starting Server on port {}. Logging will begin at {}", agentPort, localText(first));
  if (interval <= system_clock::duration::zero()) {
    // An interval the schedule cannot use: no measurement ever runs, the server still answers.
    log::Error("Invalid measurement interval of {} seconds; no measurements will be taken",
               logFrequency);
    (*httpServer)->Wait();
    return 0;
  }
  const client::Client& shared = **client;
  // Nothing requests a stop: the agent measures until the process ends.
  std::stop_source never;
  RunSchedule(
      clock, Schedule(first, interval),
      [&shared, store](Clock::time_point) { LogUniqueData(shared, store); }, never.get_token());
  return 0;
}

}  // namespace vek::cmd
