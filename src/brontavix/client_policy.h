// ClientPolicy and BasePolicy: the settings of a client and of record operations.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brontavix/tls_config.h"

namespace brontavix {

// How a client authenticates.
enum class AuthMode : int {
  INTERNAL = 0,  // user name and password hash
  EXTERNAL = 1,  // user name, hash and the clear password; only with TLS
  PKI = 2,       // the TLS client certificate identifies the user
};

// The settings of a client and its cluster. Defaults are those of NewClientPolicy. A plain
// value; copies are independent (the TLS context is shared and immutable).
struct ClientPolicy {
  brontavix::AuthMode AuthMode = brontavix::AuthMode::INTERNAL;
  std::string User;
  std::string Password;
  std::string ClusterName;
  // Dial timeout of every connection (0 means 5 seconds; a validation connection uses half of
  // it), timeout of tend info requests (0 means 2 seconds), overall deadline of a login exchange,
  // and how long a new cluster waits to stabilise (0 means 30 seconds).
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  // Pooled connections idle this long are dropped; 0 or less means 55 seconds.
  std::chrono::nanoseconds IdleTimeout{0};
  // Socket timeout of login exchanges and timeout of session renewals.
  std::chrono::nanoseconds LoginTimeout = std::chrono::seconds(10);
  int ConnectionQueueSize = 100;
  int MinConnectionsPerNode = 0;
  int MaxErrorRate = 100;
  int ErrorRateWindow = 1;
  bool LimitConnectionsToQueueSize = true;
  int OpeningConnectionThreshold = 0;
  bool FailIfNotConnected = true;
  std::chrono::nanoseconds TendInterval = std::chrono::seconds(1);
  std::map<std::string, std::string> IpMap;
  bool UseServicesAlternate = false;
  bool RackAware = false;
  int RackId = 0;
  std::vector<int> RackIds;
  std::optional<brontavix::TlsConfig> TlsConfig;
  bool IgnoreOtherSubnetAliases = false;
  bool SeedOnlyCluster = false;

  // True when User or Password is not empty, or the mode is PKI.
  bool RequiresAuthentication() const {
    return !User.empty() || !Password.empty() || AuthMode == brontavix::AuthMode::PKI;
  }
};

// The default policy.
ClientPolicy NewClientPolicy();

// Common settings of record operations (not used by info requests). A plain value.
struct BasePolicy {
  // The filter expression of record operations is not modelled here: no operation of this
  // library sends one.
  int ReadModeAP = 0;
  int ReadModeSC = 0;
  std::chrono::nanoseconds TotalTimeout = std::chrono::seconds(1);
  std::chrono::nanoseconds SocketTimeout = std::chrono::seconds(30);
  int MaxRetries = 2;
  std::chrono::nanoseconds SleepBetweenRetries = std::chrono::milliseconds(1);
  double SleepMultiplier = 1.0;
  bool ExitFastOnExhaustedConnectionPool = false;
  bool SendKey = false;
  bool UseCompression = false;
  int ReplicaPolicy = 3;
};

// The default base policy.
BasePolicy NewPolicy();

}  // namespace brontavix
