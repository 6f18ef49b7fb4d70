/*
 * Manages the connections to one server node: a pool for callers and a separate tend connection
 * for info requests. GetConnection polls the pool through getConnectionWithHint, which starts a
 * background dial when nothing usable is there; the dialled connection reaches the caller by way
 * of the pool, and poolCv_ wakes those waiting. newConnection is where connections are opened, and
 * it takes a slot in connectionCount before dialling, which closing the connection gives back.
 * Close first marks the node inactive, so that nothing new is pooled, then closes what is left and
 * waits for background work.
 */
#include "brontavix/node.h"

#include <thread>

#include "brontavix/connection_internal.h"
#include "brontavix/logger.h"
#include "brontavix/node_validator.h"

namespace brontavix {
namespace {

// The longest sleep between two looks at the pool in GetConnection. It has to be short, because a
// dial that fails wakes nobody.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// Zero and negative time-outs both mean the default.
std::chrono::nanoseconds orDefault(std::chrono::nanoseconds timeout) {
  return timeout.count() > 0 ? timeout : kDefaultInfoTimeout;
}

// Compares the message as well as the code, so another error with the same code is not taken for
// the node's own limit. A null error gives false.
bool isTooManyForNode(const Error& err) {
  return err && err->resultCode() == ResultCode::NO_AVAILABLE_CONNECTIONS_TO_NODE &&
         err->message() == ErrTooManyConnectionsForNode()->message();
}

}  // namespace

Node::Node(Key, std::shared_ptr<ClusterContext> cluster, const nodeValidator& nv,
           std::unique_ptr<connectionHeap> pool)
    : cluster_(std::move(cluster)),
      name_(nv.name),
      host_(nv.primaryHost),
      aliases_(nv.aliases),
      session_(nv.sessionInfo ? nv.sessionInfo : std::make_shared<const SessionInfo>()),
      connections_(std::move(pool)),
      features_(nv.features) {
  // Matched by NodeRemoved, which Close counts once.
  stats_.NodeAdded.fetch_add(1);
  // Fixed text
  background_.SetErrorHandler([this](const std::string& what) {
    Logger::Default().LogLazy(LogLevel::kError, [&] {
      return "Background dial of node " + String() + " crashed: " + what;
    });
  });
}

// The pool is built before the node because building it can fail, and the error can be returned
// from here.
std::expected<std::shared_ptr<Node>, Error> Node::newNode(std::shared_ptr<ClusterContext> cluster,
                                                          const nodeValidator& nv) {
  const ClientPolicy& policy = cluster->clientPolicy();
  auto pool =
      connectionHeap::newConnectionHeap(policy.MinConnectionsPerNode, policy.ConnectionQueueSize);
  if (!pool) return std::unexpected(pool.error());
  return std::make_shared<Node>(Key{}, std::move(cluster), nv, std::move(*pool));
}

// Once this runs, weak_from_this() gives null, so a dial that has not yet tied its connection to
// the node closes it instead.
Node::~Node() { Close(); }

// Fixed text: a node's name in messages
std::string Node::String() const { return name_ + " " + host_.String(); }

// Two objects with the same name count as equal, even if their hosts differ. Null is equal to
// nothing.
bool Node::Equals(const std::shared_ptr<Node>& other) const {
  return other && (other.get() == this || other->name_ == name_);
}

// A partition generation of -1 still counts as active, while -2 or lower does not. The connection
// methods below test `active` alone.
bool Node::IsActive() const { return active.load() && partitionGeneration_.load() >= -1; }

void Node::AddSocketError() {
  if (cluster_->clientPolicy().MaxErrorRate > 0) errorCount.fetch_add(1);
}

void Node::ConnectionClosed() {
  connectionCount.fetch_sub(1);
  stats_.ConnectionsClosed.fetch_add(1);
}

nodeStats Node::statsCopy() const {
  nodeStats copy(stats_);
  // stats_ is not told of each opening and closing for this value, so it is filled in from
  // connectionCount at the time of the copy.
  copy.ConnectionsOpen.store(connectionCount.load());
  return copy;
}

// --- info on the tend connection ---

Status Node::initTendConn(std::chrono::nanoseconds timeout) {
  // Needs tendConnLock_, which exchange holds. The deadline is fixed before a connection is
  // sought, so time spent getting one is taken from the time left for the request.
  timeout = orDefault(timeout);
  const auto deadline = Connection::Clock::now() + timeout;
  if (!tendConn_ || !tendConn_->IsConnected()) {
    // With no connection open there is nothing to wait for in the pool, so it dials on this thread
    // and skips the limit on opening connections. Otherwise it takes one from the pool, and the
    // tend connection keeps it.
    auto conn = connectionCount.load() == 0 ? newConnection(true) : GetConnection(timeout);
    if (!conn) return std::unexpected(conn.error());
    tendConn_ = std::move(*conn);
  }
  tendConn_->SetTimeout(deadline, timeout);
  return {};
}

// Serves both kinds of name list. The lock is held from the set-up to the end of the answer, so
// two requests cannot mix their bytes on the one tend connection.
template <class Names>
std::expected<Info, Error> Node::exchange(const InfoPolicy& policy, const Names& names) {
  std::lock_guard lock(tendConnLock_);
  if (auto ready = initTendConn(policy.Timeout); !ready) return std::unexpected(ready.error());
  auto info = Info::newInfo(*tendConn_, names);
  if (!info) {
    // After a failure part of an answer may still be on its way, and the next request would read
    // it as its own. Closing makes initTendConn get another connection.
    tendConn_->Close();
    return std::unexpected(info.error());
  }
  return info;
}

std::expected<InfoMap, Error> Node::RequestInfo(const InfoPolicy& policy,
                                                std::initializer_list<std::string_view> names) {
  auto info = exchange(policy, names);
  if (!info) return std::unexpected(info.error());
  // Parsing happens after exchange has released the lock, so it holds up no other request.
  return info->parseMultiResponse();
}

std::expected<InfoMap, Error> Node::RequestInfo(const InfoPolicy& policy,
                                                std::span<const std::string> names) {
  auto info = exchange(policy, names);
  if (!info) return std::unexpected(info.error());
  return info->parseMultiResponse();
}

std::expected<Info, Error> Node::requestRawInfo(const InfoPolicy& policy,
                                                std::span<const std::string> names) {
  return exchange(policy, names);
}

std::expected<InfoMap, Error> Node::requestInfoWithRetry(const InfoPolicy& policy, int tries,
                                                         std::span<const std::string> names) {
  // What the caller gets when `tries` is 0 or less and no request is made.
  Error last = ErrServerNotAvailable();
  for (int i = 0; i < tries; ++i) {
    auto answer = RequestInfo(policy, names);
    if (answer) return answer;
    last = answer.error();
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kError, [&] {
      return "Error occurred while fetching info from the server node " + host_.String() + ": " +
             last->Error();
    });
    // Pauses only between tries: three failing tries sleep twice, 200 ms in all.
    if (i + 1 < tries) std::this_thread::sleep_for(kRetryPause);
  }
  return std::unexpected(last);
}

// --- connections ---

Status Node::newConnectionAllowed() {
  if (!active.load()) return std::unexpected(ErrServerNotAvailable());
  const ClientPolicy& policy = cluster_->clientPolicy();
  // Adds and takes away again, to learn what the count would be with one more connection. With a
  // queue size of 100 and 100 open, this gives 101 and is refused. A yes reserves nothing;
  // newConnection checks again when it takes the slot.
  const std::int64_t count = connectionCount.fetch_add(1) + 1;
  connectionCount.fetch_sub(1);
  if (policy.LimitConnectionsToQueueSize && count > policy.ConnectionQueueSize) {
    return std::unexpected(ErrTooManyConnectionsForNode());
  }
  if (policy.OpeningConnectionThreshold > 0) {
    const int opening = cluster_->connectionThreshold.fetch_add(1) + 1;
    cluster_->connectionThreshold.fetch_sub(1);
    if (opening > policy.OpeningConnectionThreshold)
      return std::unexpected(ErrTooManyOpeningConnections());
  }
  return {};
}

std::expected<std::unique_ptr<Connection>, Error> Node::newConnection(bool overrideThreshold) {
  if (!active.load()) return std::unexpected(ErrServerNotAvailable());
  const ClientPolicy& policy = cluster_->clientPolicy();
  // Takes the slot before dialling, so that parallel callers cannot pass the limit together. With
  // a limit of 2 and one open, two callers get 2 and 3, and the second gives its slot back.
  const std::int64_t count = connectionCount.fetch_add(1) + 1;
  if (policy.LimitConnectionsToQueueSize && count > policy.ConnectionQueueSize) {
    connectionCount.fetch_sub(1);
    stats_.ConnectionsPoolEmpty.fetch_add(1);
    return std::unexpected(ErrTooManyConnectionsForNode());
  }
  bool opening = false;
  if (!overrideThreshold && policy.OpeningConnectionThreshold > 0) {
    // This count belongs to the cluster, so dials to other nodes use up the same threshold.
    if (cluster_->connectionThreshold.fetch_add(1) + 1 > policy.OpeningConnectionThreshold) {
      cluster_->connectionThreshold.fetch_sub(1);
      connectionCount.fetch_sub(1);
      return std::unexpected(ErrTooManyOpeningConnections());
    }
    opening = true;
  }
  // Gives the opening slot back on every return below. It lives to the end of the function, so the
  // login still counts as part of opening. With a null ctx it does nothing.
  struct OpeningGuard {
    ClusterContext* ctx;
    ~OpeningGuard() {
      if (ctx != nullptr) ctx->connectionThreshold.fetch_sub(1);
    }
  } guard{opening ? cluster_.get() : nullptr};

  stats_.ConnectionsAttempts.fetch_add(1);
  auto conn = Connection::NewConnection(policy, host_);
  if (!conn) {
    if (policy.MaxErrorRate > 0) errorCount.fetch_add(1);
    // No connection exists yet that could give the slot back, so it is done by hand.
    connectionCount.fetch_sub(1);
    stats_.ConnectionsFailed.fetch_add(1);
    return std::unexpected(conn.error());
  }
  // From here on closing the connection gives its count back (ConnectionClosed). A node that
  // is being destroyed can no longer own connections.
  std::shared_ptr<Node> self = weak_from_this().lock();
  if (!self) {
    (*conn)->Close();
    // The connection was never tied to a node, so closing it does not reach ConnectionClosed and
    // the slot is returned here.
    connectionCount.fetch_sub(1);
    return std::unexpected(ErrServerNotAvailable());
  }
  (*conn)->setNode(std::move(self));
  if (policy.RequiresAuthentication()) {
    // login counts ConnectionsFailed and closes the connection when it fails.
    Status loggedIn =
        detail::login(**conn, policy, cluster_->password().value_or(""), sessionInfo());
    if (!loggedIn) {
      const Error& e = loggedIn.error();
      // Only network errors and time-outs count towards the error rate. A login that the server
      // turns down, for example for a wrong password, says nothing about the node's health.
      if (policy.MaxErrorRate > 0 && (e->resultCode() == ResultCode::NETWORK_ERROR ||
                                      e->resultCode() == ResultCode::TIMEOUT)) {
        errorCount.fetch_add(1);
      }
      (*conn)->Close();
      // There is no fetch_sub here, unlike in the branches above: the connection now knows its
      // node, and closing it returns the slot. Doing both would count it twice.
      return std::unexpected(e);
    }
  }
  stats_.ConnectionsSuccessful.fetch_add(1);
  (*conn)->setIdleTimeout(policy.IdleTimeout);
  return conn;
}

std::expected<std::unique_ptr<Connection>, Error> Node::getConnectionWithHint(
    Connection::Clock::time_point deadline, std::chrono::nanoseconds timeout, std::uint8_t hint) {
  if (!active.load()) return std::unexpected(ErrServerNotAvailable());
  // Pooled connections can have died while idle. These are closed and the next one is tried, until
  // one is connected or the pool is empty.
  while (auto conn = connections_->Poll(hint)) {
    if (conn->IsConnected()) {
      // Replaces the deadline left by the previous user.
      conn->SetTimeout(deadline, timeout);
      conn->refresh();
      return conn;
    }
    conn->Close();
  }
  if (auto allowed = newConnectionAllowed(); !allowed) {
    // Sets apart a node at its limit, where only a returned connection helps, from a pool that a
    // new dial may fill.
    if (isTooManyForNode(allowed.error())) return std::unexpected(ErrConnectionPoolExhausted());
    return std::unexpected(ErrConnectionPoolEmpty());
  }
  // One background dial at a time: callers poll an empty pool every few milliseconds, and a
  // node that accepts but never answers would otherwise collect a thread and a socket per poll.
  if (!dialing_.exchange(true)) {
    try {
      background_.Spawn([this, hint](std::stop_token) { makeConnectionForPool(hint); });
    } catch (...) {
      // No thread for the dial (std::system_error): nothing is in flight, a later poll retries.
      dialing_.store(false);
    }
  }
  return std::unexpected(ErrConnectionPoolEmpty());
}

void Node::makeConnectionForPool(std::uint8_t hint) {
  // Keeps the node alive for the whole dial: if this task ends up holding the last reference,
  // the node is released when the task is done with it.
  std::shared_ptr<Node> self = weak_from_this().lock();
  // Declared after `self`, so the dial is marked as ended while the node is still alive. (A
  // node being destroyed joins its background tasks before its members go.)
  struct DialEnded {
    std::atomic<bool>& dialing;
    ~DialEnded() { dialing.store(false); }
  } ended{dialing_};
  if (!self) return;
  // Passing false keeps the dial under the cluster's threshold for opening connections.
  auto conn = newConnection(false);
  if (!conn) {
    // Fixed text
    Logger::Default().LogLazy(LogLevel::kDebug, [&] {
      return "Error trying to make a connection to the node " + String() + ": " +
             conn.error()->Error();
    });
    return;
  }
  // If the pool is full or the node has been closed meanwhile, this closes the connection.
  putConnectionWithHint(std::move(*conn), hint);
}

std::expected<std::unique_ptr<Connection>, Error> Node::GetConnection(
    std::chrono::nanoseconds timeout) {
  timeout = orDefault(timeout);
  const auto deadline = Connection::Clock::now() + timeout;
  // The error of the latest attempt is what the caller sees at the time-out, so an exhausted pool
  // can be told from an empty one.
  Error last = ErrConnectionPoolEmpty();
  while (Connection::Clock::now() < deadline) {
    auto conn = getConnectionWithHint(deadline, timeout, 0);
    if (conn) return conn;
    last = conn.error();
    // Waiting would not help when the node is no longer available.
    if (last->resultCode() == ResultCode::SERVER_NOT_AVAILABLE) break;
    // Waits for a returned connection, at most one poll interval.
    std::unique_lock lock(poolMu_);
    // Has no condition to test, because the loop polls the pool again whatever ended the wait. A
    // wake-up that comes just before the wait starts is missed, at a cost of 5 ms at most. With 2
    // ms left it waits 2 ms.
    poolCv_.wait_for(lock, std::min<std::chrono::nanoseconds>(kPollInterval,
                                                              deadline - Connection::Clock::now()));
  }
  return std::unexpected(last);
}

bool Node::putConnectionWithHint(std::unique_ptr<Connection> conn, std::uint8_t hint) {
  if (!conn) return false;
  conn->refresh();
  // Offer takes the connection only when it succeeds; after a refusal it is still held here and
  // has to be closed.
  if (active.load() && connections_->Offer(conn, hint)) {
    std::lock_guard lock(poolMu_);
    poolCv_.notify_all();
    return true;
  }
  conn->Close();
  return false;
}

void Node::InvalidateConnection(std::unique_ptr<Connection> conn) {
  if (conn) conn->Close();
}

WarmUpResult Node::WarmUp(int count) {
  // Connections in use count too, not just pooled ones: with a capacity of 100 and 90 open there
  // is room for 10, so a request for 20 makes 10. A `count` of 0 or less asks for all the room
  // there is.
  const std::int64_t room = connections_->Cap() - connectionCount.load();
  if (room <= 0) return {};
  if (count <= 0 || count >= room) count = static_cast<int>(room);
  std::atomic<int> pooled{0};
  std::mutex mu;
  Error first;
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < count; ++i) {
    tasks.emplace_back([&] {
      auto conn = newConnection(true);
      if (!conn) {
        // Reaching the limit just means that others opened connections in the meantime, so it is
        // not reported as a failure.
        if (!isTooManyForNode(conn.error())) {
          std::lock_guard lock(mu);
          if (!first) first = conn.error();
        }
        return;
      }
      if (connections_->Offer(*conn, 0)) {
        pooled.fetch_add(1);
      } else {
        (*conn)->Close();
      }
    });
  }
  // The tasks hold references to the locals above, so they must all have ended before this
  // returns.
  RunParallel(std::move(tasks));
  return {.pooled = pooled.load(), .firstError = first};
}

Status Node::fillMinConns() {
  const int min = cluster_->clientPolicy().MinConnectionsPerNode;
  if (min <= 0) return {};
  const std::int64_t missing = min - connectionCount.load();
  // Has to stop here, since WarmUp takes 0 or less as a request to fill the whole pool. With a
  // minimum of 5 and 3 open, it asks for 2.
  if (missing <= 0) return {};
  if (Error failed = WarmUp(static_cast<int>(missing)).firstError) return std::unexpected(failed);
  return {};
}

Status Node::validateErrorCount() {
  const int max = cluster_->clientPolicy().MaxErrorRate;
  // The node is refused only above the limit: with a maximum of 100, the 101st error does it. A
  // maximum of 0 or less turns the check off.
  if (max > 0 && errorCount.load() > max) {
    return std::unexpected(newCustomNodeError(shared_from_this(), ResultCode::MAX_ERROR_RATE));
  }
  return {};
}

void Node::Close() {
  // The exchange lets only the first Close count the removal, as the destructor calls Close again.
  if (active.exchange(false)) stats_.NodeRemoved.fetch_add(1);
  while (auto conn = connections_->Poll(0)) conn->Close();
  {
    // Waits for an info request in progress, because exchange holds this lock until its answer is
    // in.
    std::lock_guard lock(tendConnLock_);
    if (tendConn_) tendConn_->Close();
  }
  connections_->cleanup();
  // A dial still running finds the node inactive and its pool closed, and closes what it opened.
  background_.Wait();
}

}  // namespace brontavix
