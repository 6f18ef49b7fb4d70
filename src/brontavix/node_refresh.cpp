// The per-pass refresh of a node: identity and generation checks, rack table, session renewal.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "brontavix/logger.h"
#include "brontavix/node.h"
#include "brontavix/peers.h"
#include "brontavix/racks_parser.h"

namespace brontavix {
namespace {

// The decimal 64-bit integer that is all of `text`.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // The whole text has to be consumed: "12" gives 12 and "-1" gives -1, while "12x" stops before
  // the end and gives nothing. Values beyond 64 bits are refused as well.
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing key and an empty value look the same to the caller, so one empty() test covers both.
std::string valueOf(const InfoMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

// Fixed text: info command names and the messages of a node refresh
Status Node::Refresh(peers& pass) {
  if (!active.load()) return {};
  stats_.TendsTotal.fetch_add(1);
  // The destructor trims the pool on each return below, failed ones included. On success it runs
  // last, after fillMinConns.
  struct Trim {
    Node* node;
    ~Trim() { node->dropIdleConnections(); }
  } trim{this};
  referenceCount.store(0);

  const ClientPolicy& policy = cluster_->clientPolicy();
  std::vector<std::string> names = {"node", "peers-generation", "partition-generation"};
  if (policy.RackAware) names.emplace_back("racks:");
  auto answer = RequestInfo(cluster_->infoPolicy(), names);
  if (!answer) {
    refreshFailed(answer.error());
    return std::unexpected(answer.error());
  }
  const InfoMap& info = *answer;
  auto self = shared_from_this();

  // Checks; the first finding fails the refresh.
  auto check = [&]() -> Status {
    const std::string reported = valueOf(info, "node");
    if (reported.empty()) {
      return std::unexpected(
          newCustomNodeError(self, ResultCode::INVALID_NODE_ERROR, "Node name is empty"));
    }
    if (reported != name_) {
      // A server with another name now answers at this address. With active cleared, later Refresh
      // calls return at once.
      active.store(false);
      return std::unexpected(
          newCustomNodeError(self, ResultCode::INVALID_NODE_ERROR,
                             "Node name has changed. Old=" + name_ + " New=" + reported));
    }

    const std::string peersGen = valueOf(info, "peers-generation");
    if (peersGen.empty()) {
      return std::unexpected(
          newCustomNodeError(self, ResultCode::PARSE_ERROR, "peers-generation is empty"));
    }
    const auto pg = parseDecimal(peersGen);
    if (!pg) {
      return std::unexpected(newCustomNodeError(self, ResultCode::PARSE_ERROR,
                                                "peers-generation is not a number: " + peersGen));
    }
    // The generation is compared here, not stored. With 7 stored, an answer of 8 sets the pass's
    // flag; an equal answer leaves it alone, since another node may have set it.
    if (*pg != peersGeneration_.load()) pass.genChanged.store(true);

    const std::string partGen = valueOf(info, "partition-generation");
    if (partGen.empty()) {
      return std::unexpected(
          newCustomNodeError(self, ResultCode::PARSE_ERROR, "partition-generation is empty"));
    }
    const auto ptg = parseDecimal(partGen);
    if (!ptg) {
      return std::unexpected(newCustomNodeError(self, ResultCode::PARSE_ERROR,
                                                "partition-generation is not a number:" + partGen));
    }
    // The field starts at -2 and falls to -1 on a failure, so the first answer of 0 or more after
    // either counts as a change.
    if (*ptg != partitionGeneration_.load()) partitionChanged.store(true);

    if (policy.RackAware) {
      const std::string racks = valueOf(info, "racks:");
      if (auto updated = updateRackInfo(racks); !updated) {
        // Only a server without rack support fails the refresh. Other rack errors are logged, and
        // the node goes on with its previous table.
        if (updated.error()->resultCode() == ResultCode::UNSUPPORTED_FEATURE) return updated;
        Logger::Default().LogLazy(LogLevel::kWarning, [&] {
          return "Updating node rack info failed with error: " + updated.error()->Error() +
                 " (racks: `" + racks + "`)";
        });
      }
    }
    return {};
  };
  if (auto checked = check(); !checked) {
    refreshFailed(checked.error());
    return checked;
  }

  failures.store(0);
  pass.refreshCount.fetch_add(1);
  referenceCount.fetch_add(1);
  stats_.TendsSuccessful.fetch_add(1);

  // From here on the refresh counts as successful: a failed renewal or pool fill is logged but
  // does not change the result.
  if (auto renewed = refreshSessionToken(); !renewed) {
    Logger::Default().LogLazy(LogLevel::kError, [&] {
      return "Error refreshing session token: " + renewed.error()->Error();
    });
  }
  if (!fillMinConns()) {
    Logger::Default().Log(LogLevel::kError,
                          "Error filling up the connection queue to the minimum required");
  }
  return {};
}

void Node::refreshFailed(const Error& err) {
  // With -1 stored, the next good refresh sees a difference even if the server's number has not
  // moved: 5 before and 5 after still differs from -1 and sets the changed flags.
  peersGeneration_.store(-1);
  partitionGeneration_.store(-1);
  if (cluster_->clientPolicy().RackAware) rebalanceGeneration_.store(-1);
  failures.fetch_add(1);
  stats_.TendsFailed.fetch_add(1);
  if (cluster_->isConnected()) {
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kWarning, [&] {
      return "Node `" + String() + "` refresh failed: `" + (err ? err->Error() : "") + "`";
    });
  }
}

Status Node::refreshSessionToken() {
  const ClientPolicy& policy = cluster_->clientPolicy();
  if (!policy.RequiresAuthentication()) return {};
  const auto session = sessionInfo();
  if (!session || session->expiration == Connection::Clock::time_point{}) return {};
  // With a TendInterval of 1 s and an expiration at 12:00:10, passes before 12:00:09 do nothing.
  // Waiting longer could let the token lapse before the next pass.
  if (Connection::Clock::now() < session->expiration - policy.TendInterval) return {};

  // Held through the whole login, so that no info request mixes with it on the tend connection.
  // RequestInfo takes this same lock and must not be called from here.
  std::lock_guard lock(tendConnLock_);
  if (auto ready = initTendConn(policy.LoginTimeout); !ready) return ready;
  LoginCommand command(*tendConn_);
  if (auto loggedIn = command.login(policy, cluster_->password().value_or("")); !loggedIn) {
    SetSessionInfo(std::make_shared<const SessionInfo>());
    tendConn_->Close();
    return loggedIn;
  }
  auto fresh = std::make_shared<SessionInfo>();
  if (command.SessionToken()) fresh->token = *command.SessionToken();
  if (command.SessionExpiration()) fresh->expiration = *command.SessionExpiration();
  SetSessionInfo(std::move(fresh));
  return {};
}

// Fixed text: the server's error answer and the message
Status Node::updateRackInfo(const std::string& value) {
  // The upper-case copy serves only this test; the parser gets the text as sent. The unsigned char
  // parameter matters because toupper is undefined for negative values other than EOF.
  std::string upper = value;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.starts_with("ERROR")) {
    return std::unexpected(
        newError(ResultCode::UNSUPPORTED_FEATURE,
                 "You have set the ClientPolicy.RackAware = true, but the server does not "
                 "support this feature."));
  }
  auto table = ParseRacks(value, name_);
  if (!table) return std::unexpected(table.error());
  // Replaces the whole table, so a namespace absent from the new answer is gone.
  racks_.Set(std::move(*table));
  return {};
}

std::expected<int, Error> Node::Rack(const std::string& ns) const {
  const auto table = racks_.Get();
  if (auto it = table->find(ns); it != table->end()) return it->second;
  return std::unexpected(newCustomNodeError(std::const_pointer_cast<Node>(shared_from_this()),
                                            ResultCode::RACK_NOT_DEFINED));
}

}  // namespace brontavix
