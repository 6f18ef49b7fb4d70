// bxsim::Node — one simulated database node on loopback, for tests, benchmarks and the bxsim
// program. It serves the wire protocol's server side on its own port: info requests answered
// from a per-node table, the admin login and token messages, optionally TLS, and injected faults.
//
//   bxsim::Node node;                       // 127.0.0.1, ephemeral port
//   node.SetInfo("build", "7.0.0.1");
//   node.SetNamespace("test", {{"master_objects", "10"}});
//   node.AddUser("admin", "secret");        // security is on by default
//   if (auto started = node.Start(); !started) FAIL() << started.error();
//   ... connect to 127.0.0.1:node.Port() ...
//   node.WaitFor([](const bxsim::NodeStats& s) { return s.loginsOk >= 1; }, 5s);
//
// Threads: one acceptor thread while running, plus one thread per open connection (bounded by
// NodeOptions::maxConnections). Every public member is thread-safe and may be called while the
// node runs; settings apply to the next request (faults, info, users) or the next connection
// (TLS). Stop() and the destructor stop and join every thread the node started.
//
// Protocol behaviour:
// - Info (type 1): names split at line feeds; one "name<TAB>answer" line per name that has an
//   answer, in request order (unknown names are left out); the empty request lists every table
//   entry. With security on, info on a connection that has not authenticated answers the bare
//   line "ERROR:80:not authenticated".
// - Admin (type 2): login (20) checks user + bcrypt credential (or the clear password, or the
//   client certificate's common name when no field is sent) and answers 0 with a session token
//   and lifetime, or 65 (bad user or credential) / 80 (certificate login without certificate).
//   Token authentication (0) answers 0, 65 (unknown token or user mismatch) or 66 (expired).
//   Security off: both answer 52. Other commands: 54; malformed bodies: 55.
// - A header with a version other than 2, a type other than 1 or 2, or a length above
//   NodeOptions::maxRequestBytes closes the connection without an answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bxsim/auth.h"
#include "bxsim/info_table.h"
#include "bxsim/tls_context.h"

namespace bxsim {

struct NodeOptions {
  std::string name;                  // answer to "node"; generated ("BB9...") when empty
  std::uint16_t port = 0;            // 0: an ephemeral port, kept across Stop/Start
  bool ipv4 = true;                  // listen on 127.0.0.1
  bool ipv6 = false;                 // listen on ::1 (same port)
  std::size_t maxConnections = 256;  // further connections are closed at once
  std::size_t maxRequestBytes = std::size_t{1} << 20;  // larger requests close the connection
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);  // between requests
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
};

// Faults injected into this node. Apply to every answer (info and admin) from the next request
// on; `refuse`, `drop` and `hang` apply to new connections (and `hang` also to open ones at their
// next request).
struct Faults {
  bool refuse = false;                 // listening sockets closed: connects are refused
  bool drop = false;                   // accept, then close at once
  bool hang = false;                   // accept and never answer, never finishing a TLS handshake
  std::chrono::milliseconds delay{0};  // wait this long before each answer
  std::optional<std::size_t> closeAfterBytes;  // send only this many bytes of an answer, close
  std::optional<std::string> rawAnswer;        // send these bytes instead of an answer, then close
  // Replace the header's length with this value; the body is `announcedLength` bytes of 'x'
  // when `sendAnnouncedBody`, else nothing.
  std::optional<std::uint64_t> announcedLength;
  bool sendAnnouncedBody = false;
  std::optional<std::string> errorAnswer;  // info answers become this bare line
  // Info requests that name any of these commands never get an answer: the connection is held
  // open and drained until the client closes it (a node stuck in one command).
  std::vector<std::string> hangOn;
};

// Counters since the node was made. Connections closed at once by `drop` or the connection limit
// count as rejected, not accepted.
struct NodeStats {
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t connectionsRejected = 0;
  std::uint64_t connectionsOpen = 0;
  std::uint64_t tlsHandshakes = 0;
  std::uint64_t tlsHandshakeFailures = 0;
  std::uint64_t infoRequests = 0;
  std::uint64_t adminRequests = 0;
  std::uint64_t loginsOk = 0;
  std::uint64_t loginsFailed = 0;
  std::uint64_t tokenAuthsOk = 0;
  std::uint64_t tokenAuthsFailed = 0;
  std::uint64_t protocolErrors = 0;  // bad headers, oversized or malformed requests
};

class Node {
 public:
  explicit Node(NodeOptions options = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Binds the listening sockets and starts serving. Fails with a message when a socket cannot be
  // bound or the node already runs. After Stop() the node can start again on the same port.
  std::expected<void, std::string> Start();
  // Stops accepting, closes every connection and joins every thread. Idempotent.
  void Stop();
  bool Running() const;
  // The listening port (known after the first Start; 0 before).
  std::uint16_t Port() const;
  // "127.0.0.1:port" (or "[::1]:port" when only IPv6 is served).
  std::string Address() const;
  std::string Name() const;
  // Changes the name the node reports under "node" (a renamed node).
  void Rename(std::string name);

  // --- info table (see InfoTable) ---
  void SetInfo(std::string name, std::string answer);
  void RemoveInfo(const std::string& name);
  void SetNamespace(std::string ns, std::map<std::string, std::string> stats);
  void RemoveNamespace(const std::string& ns);
  void SetInfoPrefix(std::string prefix, InfoPrefixHandler handler);
  void SetInfoProvider(InfoProvider provider);
  // The answer a request body would get, without the wire (for tests and the control interface).
  std::string AnswerFor(std::string_view requestBody) const;

  // --- security ---
  void SetSecurity(bool enabled);
  void AddUser(const std::string& user, const std::string& password);
  void AddUserHash(const std::string& user, const std::string& bcryptHash);
  void RemoveUser(const std::string& user);
  void SetSessionTtl(std::optional<std::chrono::seconds> ttl);
  void ExpireSessions();
  // Replaces this node's user and session store, e.g. with one shared by a whole cluster.
  void SetAuth(std::shared_ptr<Auth> auth);
  std::shared_ptr<Auth> GetAuth() const;

  // --- TLS ---
  // Serve TLS on the node's port from the next connection on. Fails on bad PEM input.
  std::expected<void, std::string> SetTls(const TlsSettings& settings);
  std::expected<void, std::string> SetTls(std::string certPem, std::string keyPem,
                                          std::string clientCaPem = {},
                                          bool requireClientCert = false);
  void ClearTls();
  bool TlsEnabled() const;

  // --- faults ---
  // Replaces all faults. Turning `refuse` on or off takes effect before this returns; it fails
  // only when the port cannot be bound again.
  std::expected<void, std::string> SetFaults(Faults faults);
  Faults GetFaults() const;
  void ClearFaults();
  // Convenience setters: each changes one field of the current faults.
  std::expected<void, std::string> SetRefuse(bool on);
  void SetDrop(bool on);
  void SetHang(bool on);
  void SetDelay(std::chrono::milliseconds delay);
  void SetCloseAfterBytes(std::optional<std::size_t> bytes);
  void SetGarbageHeader(bool on);  // rawAnswer = 8 bytes 0xFF (length 2^48-1)
  void SetOversizedHeader(std::optional<std::uint64_t> length, bool sendBody = false);
  void SetErrorAnswer(std::optional<std::string> text);
  void SetHangOn(std::vector<std::string> commands);
  // Shuts down every open connection now (the node keeps accepting).
  void CloseConnections();

  // --- observation ---
  NodeStats Stats() const;
  // Waits until `predicate(Stats())` holds or `timeout` passes; returns whether it held.
  bool WaitFor(const std::function<bool(const NodeStats&)>& predicate,
               std::chrono::milliseconds timeout) const;
  // The names of the most recent info requests (up to 256), oldest first.
  std::vector<std::vector<std::string>> RecentInfoRequests() const;

  struct State;  // shared with connection threads; defined in node_state.h

 private:
  void acceptLoop(std::stop_token stop);
  std::expected<void, std::string> bindListeners();
  void applyListenState();
  void reapFinished();

  std::unique_ptr<State> state_;
};

}  // namespace bxsim
