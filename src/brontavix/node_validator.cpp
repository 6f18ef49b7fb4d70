/*
 * Checks the server behind an address and gathers what a Node is built from. Both seedNodes and
 * validateNode turn a host into aliases with setAliases and run validateAlias on them; the first
 * tries every alias and offers each success to addNodeIfNotExists, the second stops at the first
 * success. The results are kept in the validator's own fields, so they have to be used right after
 * a success, before the next alias changes them. If the server lists only addresses that match no
 * alias, replaceLoadBalancer may switch to one of those.
 */
#include "brontavix/node_validator.h"

#include <arpa/inet.h>

#include <charconv>

#include "brontavix/connection.h"
#include "brontavix/logger.h"
#include "brontavix/node.h"
#include "brontavix/peers_parser.h"

namespace brontavix {
namespace {

// Fixed text: the server's answer to an unauthenticated info request
constexpr std::string_view kNotAuthenticatedLine = "ERROR:80:not authenticated";

// Fixed text: info command names
std::string serviceCommand(const ClientPolicy& policy) {
  const bool tls = policy.TlsConfig.has_value();
  if (policy.UseServicesAlternate) return tls ? "service-tls-alt" : "service-clear-alt";
  return tls ? "service-tls-std" : "service-clear-std";
}

// The hosts of a list joined by blanks inside brackets: "[a:1 b:2]".
// Fixed text: the host list form in messages
std::string hostList(const std::vector<Host>& hosts) {
  std::string out = "[";
  for (const Host& h : hosts) {
    if (out.size() > 1) out += ' ';
    out += h.String();
  }
  return out + "]";
}

// Sets the request deadline of a validation connection.
void armTimeout(Connection& conn, std::chrono::nanoseconds timeout) {
  // The deadline is an absolute time, so this is called again before each info request; otherwise
  // the second would get only what the first left over.
  if (timeout.count() <= 0) timeout = kDefaultInfoTimeout;
  conn.SetTimeout(Connection::Clock::now() + timeout, timeout);
}

// Logs in on a validation connection; the session it returns (empty when none came back).
std::expected<std::shared_ptr<const SessionInfo>, Error> loginFor(Connection& conn,
                                                                  const ClientPolicy& policy,
                                                                  const ClusterContext& cluster) {
  LoginCommand command(conn);
  if (auto loggedIn = command.login(policy, cluster.password().value_or("")); !loggedIn)
    return std::unexpected(loggedIn.error());
  // The session is returned, not stored, so the validator's session changes only after a
  // successful login. A token or expiration that did not come back keeps its default.
  auto session = std::make_shared<SessionInfo>();
  if (command.SessionToken()) session->token = *command.SessionToken();
  if (command.SessionExpiration()) session->expiration = *command.SessionExpiration();
  return session;
}

// The IPv4 /24 network test of IgnoreOtherSubnetAliases.
// Fixed text
Status checkSubnet(const Host& host, const Host& first) {
  in_addr a{};
  in_addr b{};
  if (::inet_pton(AF_INET, first.Name.c_str(), &b) != 1) {
    return std::unexpected(
        newError(ResultCode::NO_AVAILABLE_CONNECTIONS_TO_NODE, "Failed parsing hostname..."));
  }
  if (::inet_pton(AF_INET, host.Name.c_str(), &a) != 1 ||
      (ntohl(a.s_addr) & 0xFFFFFF00u) != (ntohl(b.s_addr) & 0xFFFFFF00u)) {
    return std::unexpected(newError(ResultCode::NO_AVAILABLE_CONNECTIONS_TO_NODE,
                                    "Ignored hostname from other subnet..."));
  }
  return {};
}

}  // namespace

// Fixed text: the server's feature names
void nodeValidator::setFeatures(std::string_view text) {
  std::size_t pos = 0;
  // With "pscans;pquery" the words start at 0 and 7; the last one ends at the text's size, 13,
  // which moves pos to 14 and ends the loop. The bits become 1 | 8 = 9. Words match exactly, and
  // unknown ones are ignored.
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    if (word == "pscans") features |= kFeaturePartitionScan;
    if (word == "query-show") features |= kFeatureQueryShow;
    if (word == "batch-any") features |= kFeatureBatchAny;
    if (word == "pquery") features |= kFeaturePartitionQuery;
    pos = end + 1;
  }
}

// Fixed text
Status nodeValidator::setAliases(const ClusterContext& cluster, const Host& host) {
  // Detection compares the server's listed addresses with the aliases. A loopback address need not
  // be among those listed, so it would look like a load balancer; one such address turns detection
  // off for the whole host.
  detectLoadBalancer = !seedOnlyCluster;
  const Resolver& resolver = cluster.resolver();
  if (IsIPLiteral(host.Name)) {
    if (resolver.IsLoopback(host.Name)) detectLoadBalancer = false;
    aliases = {host};
  } else {
    auto addresses = resolver.LookupHost(host.Name);
    if (!addresses) {
      Logger::Default().LogLazy(LogLevel::kError, [&] {
        return "Host lookup failed with error: " + addresses.error()->Error();
      });
      return std::unexpected(errToBrontavixErr(nullptr, addresses.error()));
    }
    // Cleared only after the lookup succeeded, so a failed one leaves the earlier aliases in
    // place. Each address found keeps the host's TLS name and port.
    aliases.clear();
    for (const std::string& ip : *addresses) {
      aliases.push_back(Host{ip, host.TLSName, host.Port});
      if (resolver.IsLoopback(ip)) detectLoadBalancer = false;
    }
  }
  Logger::Default().LogLazy(LogLevel::kDebug, [&] {
    return "Node Validator has " + std::to_string(aliases.size()) +
           " nodes and they are: " + hostList(aliases);
  });
  return {};
}

// Fixed text: info command names and the messages of a node's validation
Status nodeValidator::validateAlias(const ClusterContext& cluster, const Host& start) {
  ClientPolicy policy = cluster.clientPolicy();
  // Only this copy of the policy is halved. The dial, the login and each request below use it, and
  // so do the dials of replaceLoadBalancer.
  policy.Timeout /= 2;
  Host alias = start;
  auto dialed = Connection::NewConnection(policy, alias);
  if (!dialed) return std::unexpected(dialed.error());
  // Closed when the validation ends, whichever way it ends.
  std::unique_ptr<Connection> conn = std::move(*dialed);

  if (policy.RequiresAuthentication()) {
    auto session = loginFor(*conn, policy, cluster);
    if (!session) return std::unexpected(session.error());
    sessionInfo = std::move(*session);
  }

  armTimeout(*conn, policy.Timeout);
  auto build = conn->RequestInfo({"build"});
  if (!build) return std::unexpected(build.error());
  // The refusal arrives as a key of the answer map while the request itself succeeds, so it has to
  // be looked for here.
  if (build->contains(kNotAuthenticatedLine)) return std::unexpected(ErrNotAuthenticated());

  std::vector<std::string> names = {"node", "partition-generation", "features"};
  const bool askName = !policy.ClusterName.empty();
  if (askName) names.emplace_back("cluster-name");
  const std::string service = serviceCommand(policy);
  // When the service list is not asked for, its key is missing from the answer and the load
  // balancer step below is passed over.
  const bool askService = detectLoadBalancer && !seedOnlyCluster;
  if (askService) names.push_back(service);
  armTimeout(*conn, policy.Timeout);
  auto answer = conn->RequestInfo(names);
  if (!answer) return std::unexpected(answer.error());
  const InfoMap& info = *answer;

  auto node = info.find("node");
  if (node == info.end()) {
    return std::unexpected(
        newError(ResultCode::INVALID_NODE_ERROR, "Invalid node alias:" + alias.String()));
  }
  const std::string& nodeName = node->second;
  auto gen = info.find("partition-generation");
  if (gen == info.end()) {
    return std::unexpected(newError(ResultCode::INVALID_NODE_ERROR,
                                    "Invalid partition-generation for node:" + alias.String()));
  }
  std::int64_t generation = 0;
  const std::string& genText = gen->second;
  auto [ptr, ec] = std::from_chars(genText.data(), genText.data() + genText.size(), generation);
  // As with the refresh, trailing characters make the number invalid: "5x" is refused although its
  // digits parse.
  if (genText.empty() || ec != std::errc() || ptr != genText.data() + genText.size()) {
    return std::unexpected(
        newError(ResultCode::PARSE_ERROR, "Invalid partition-generation for Node " + nodeName +
                                              " (" + alias.String() + "), value: " + genText));
  }
  // -1 parses as a number, so it needs its own test; 0 is accepted.
  if (generation == -1) {
    return std::unexpected(
        newError(ResultCode::INVALID_NODE_ERROR,
                 "Node " + nodeName + " (" + alias.String() + ") is not yet fully initialized"));
  }
  if (askName) {
    auto name = info.find("cluster-name");
    const std::string received = name == info.end() ? std::string() : name->second;
    if (received.empty() || received != policy.ClusterName) {
      return std::unexpected(newError(ResultCode::CLUSTER_NAME_MISMATCH_ERROR,
                                      "Node " + nodeName + " (" + alias.String() +
                                          ") expected cluster name `" + policy.ClusterName +
                                          "` but received `" + received + "`"));
    }
  }
  // A missing features answer sets no bits; the required partition scan bit is then tested like
  // any other.
  if (auto f = info.find("features"); f != info.end()) setFeatures(f->second);
  if ((features & kFeaturePartitionScan) == 0) {
    return std::unexpected(
        newError(ResultCode::INVALID_NODE_ERROR,
                 "Node " + nodeName + " (" + alias.String() +
                     ") is version < 4.9. This client supports server versions >= 4.9"));
  }

  if (auto s = info.find(service); s != info.end()) {
    std::vector<Host> listed;
    // The server's text comes without the outer brackets the parser is given. A list that fails to
    // parse is logged and stays empty, which rules out a replacement but does not fail the
    // validation.
    auto parsed = ParseHostList("[" + s->second + "]", alias.TLSName, std::nullopt);
    if (parsed) {
      listed = std::move(*parsed);
    } else {
      Logger::Default().LogLazy(LogLevel::kError, [&] {
        return "Failed to parse `" + alias.String() +
               "` results... err: " + parsed.error()->Error();
      });
    }
    bool known = false;
    for (const Host& h : listed) {
      for (const Host& a : aliases) known = known || h.equals(a);
    }
    if (!listed.empty() && !known && detectLoadBalancer) {
      replaceLoadBalancer(cluster, policy, alias, listed);
    }
  }

  // Set only once every check has passed, so a failed alias leaves both as they were. The alias
  // may by now be the address chosen by replaceLoadBalancer.
  name = nodeName;
  primaryHost = alias;
  return {};
}

// Fixed text (grammar kept: "going to be replace by")
void nodeValidator::replaceLoadBalancer(const ClusterContext& cluster, const ClientPolicy& policy,
                                        Host& alias, const std::vector<Host>& listed) {
  Logger::Default().LogLazy(LogLevel::kInfo, [&] {
    return "Host `" + alias.String() +
           "` seems to be a load balancer. It is going to be replace by `" +
           listed.front().String() + "`";
  });
  for (const Host& candidate : listed) {
    // This connection is only a probe and closes at the end of the round. The first address in
    // list order that accepts the dial, and the login if one is required, is taken.
    auto conn = Connection::NewConnection(policy, candidate);
    if (!conn) continue;
    if (policy.RequiresAuthentication()) {
      auto session = loginFor(**conn, policy, cluster);
      if (!session) continue;
      sessionInfo = std::move(*session);
    }
    // alias refers to the caller's variable, which becomes the primary host. The whole alias list
    // is replaced as well, not just extended.
    alias = candidate;
    aliases = listed;
    return;
  }
  // Reached when no listed address could be used. The original address and aliases stay, and the
  // validation still succeeds with them.
  Logger::Default().LogLazy(LogLevel::kInfo, [&] {
    return "Inaccessible address `" + alias.String() +
           "` as cluster seed. access-address is probably not configured on server.";
  });
}

Status nodeValidator::seedNodes(const std::shared_ptr<ClusterContext>& cluster, const Host& host,
                                nodesToAdd& found) {
  if (Status set = setAliases(*cluster, host); !set) return set;
  Error last;
  bool any = false;
  // Every alias is tried, also after a success: aliases that lead to one node yield one node.
  const std::vector<Host> candidates = aliases;
  // The loop runs over a copy because validateAlias can replace the aliases field, which would
  // invalidate iterators into it.
  for (const Host& alias : candidates) {
    if (Status valid = validateAlias(*cluster, alias); !valid) {
      // Fixed text
      Logger::Default().LogLazy(LogLevel::kDebug, [&] {
        return "Alias " + alias.String() + " failed: " + valid.error()->Error();
      });
      // Only the latest failure is kept, and it is returned only if no alias succeeded.
      last = valid.error();
      continue;
    }
    any = true;
    // Has to follow the success directly, since it reads the name and the other results from this
    // validator.
    addNodeIfNotExists(found, *this, cluster);
  }
  // No aliases at all is no failure either.
  if (any || !last) return {};
  return std::unexpected(last);
}

Status nodeValidator::validateNode(const std::shared_ptr<ClusterContext>& cluster, const Host& host,
                                   const std::optional<Host>& firstNodeHost) {
  // Tested before setAliases, so a refused host costs no name lookup. Without a first node there
  // is nothing to compare with, and the test is skipped.
  if (cluster->clientPolicy().IgnoreOtherSubnetAliases && firstNodeHost) {
    if (Status near = checkSubnet(host, *firstNodeHost); !near) return near;
  }
  if (Status set = setAliases(*cluster, host); !set) return set;
  Error collected;
  const std::vector<Host> candidates = aliases;
  for (const Host& alias : candidates) {
    Status valid = validateAlias(*cluster, alias);
    if (valid) return {};
    // Each failure is chained with the earlier ones, so the final error covers every alias tried,
    // unlike in seedNodes.
    collected = chainErrors(valid.error(), collected);
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kDebug, [&] {
      return "Aliases " + alias.String() + " failed: " + valid.error()->Error();
    });
  }
  // No aliases at all is no failure either.
  if (!collected) return {};
  return std::unexpected(collected);
}

bool addNodeIfNotExists(nodesToAdd& found, const nodeValidator& nv,
                        const std::shared_ptr<ClusterContext>& cluster) {
  // True means the name was already present, and the existing node is kept. False covers both a
  // node just added and one that could not be made, so it does not prove that found has grown.
  if (found.contains(nv.name)) return true;
  auto node = Node::newNode(cluster, nv);
  if (!node) {
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kError, [&] {
      return "Failed to make node " + nv.name + ": " + node.error()->Error();
    });
    return false;
  }
  found.emplace(nv.name, std::move(*node));
  return false;
}

}  // namespace brontavix
