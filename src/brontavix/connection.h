// Connection: one open TCP or TLS stream to one database node.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brontavix/client_policy.h"
#include "brontavix/error.h"
#include "brontavix/host.h"
#include "brontavix/info_map.h"

namespace brontavix {

class NetStream;
class NodeLink;
struct SessionInfo;
class Inflater;

namespace detail {
struct ConnectionAccess;  // the library's own key to a connection's internals
}  // namespace detail

// The default dial timeout when a policy gives 0.
inline constexpr std::chrono::nanoseconds kDefaultDialTimeout = std::chrono::seconds(5);

// One open stream to one node, plain TCP or TLS. Reads and writes run under the connection's
// deadline and socket timeout; the first failure closes the connection for good, and a closed
// connection hands its scratch buffer back to the buffer pool. A connection belongs to one owner
// (a node's pool or the node itself) and is used by one thread at a time; Close and IsConnected
// may be called from any thread while no read or write runs. Not copyable, not movable.
class Connection {
  // Only the factories below make a Connection: the key to its constructor is private.
  class Key {
    Key() = default;
    friend class Connection;
    friend struct detail::ConnectionAccess;
  };

 public:
  using Clock = std::chrono::steady_clock;

  // Opens a stream to `host` with the policy's Timeout (0 means 5 seconds) and, when the policy
  // has a TlsConfig, a TLS handshake verifying the certificate for host.TLSName, bounded by the
  // same timeout. Fails with TIMEOUT (dial time-out) or NETWORK_ERROR (dial, handshake, missing
  // TLS name, certificate not valid for the name); no connection is left open.
  static std::expected<std::unique_ptr<Connection>, Error> NewConnection(const ClientPolicy& policy,
                                                                         const Host& host);

  Connection(Key, std::unique_ptr<NetStream> stream, std::string address);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection if still open.
  ~Connection();

  // Writes the whole buffer; returns its length. On failure (deadline passed: NETWORK_ERROR
  // around TIMEOUT "Timeout"; socket time-out: TIMEOUT; else NETWORK_ERROR) the connection is
  // closed and the node's counters move.
  std::expected<std::size_t, Error> Write(std::span<const std::uint8_t> buffer);
  // Fills exactly the first `length` bytes of `buffer`; returns length. A length above
  // buffer.size() is a COMMON_ERROR that leaves the connection open. A stream that ends early is
  // a NETWORK_ERROR. Other failures as for Write.
  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buffer, std::size_t length);

  // Sets the deadline of the whole next operation (the zero time_point means none) and the limit
  // of each single read or write (0 means none). Never fails.
  void SetTimeout(Clock::time_point deadline, std::chrono::nanoseconds socketTimeout);
  // The socket deadline of a single read or write that starts at `now`, for the operation's
  // `deadline` (the zero time_point: none) and `socketTimeout` (0: none). Without a deadline it
  // is now + socketTimeout, or none without a socket timeout. With one, it is the earlier of
  // the deadline and now + socketTimeout, but never less than 1 ms after now. Fails with
  // TIMEOUT "Timeout" when now is after the deadline.
  static std::expected<std::optional<Clock::time_point>, Error> nextSocketDeadline(
      Clock::time_point now, Clock::time_point deadline, std::chrono::nanoseconds socketTimeout);
  // The socket deadline set on the stream by the last read or write (none: none set, or
  // closed).
  std::optional<Clock::time_point> socketDeadline() const;
  // True until the connection is closed.
  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  // Closes once; further calls do nothing.
  void Close();

  // Idle bookkeeping of the pool: isIdle is true when idleTimeout > 0 and its idle deadline has
  // passed; refresh starts a new idle period and leaves compressed mode.
  bool isIdle() const;
  void refresh();
  void setIdleTimeout(std::chrono::nanoseconds idleTimeout) { idleTimeout_ = idleTimeout; }

  // Switches the next reads to a zlib stream made of the next `length` bytes (enabled), or back
  // to plain reads. Fails with COMMON_ERROR when the inflater cannot be set up.
  Status initInflater(bool enabled, std::size_t length);

  // One info request on this connection, answered as a map (info.cpp). The deadline and socket
  // timeout must already be set. Failures as for Write and Read, COMMON_ERROR for a bad answer.
  std::expected<InfoMap, Error> RequestInfo(std::initializer_list<std::string_view> names);
  std::expected<InfoMap, Error> RequestInfo(std::span<const std::string> names);

  // Hashes policy.Password and authenticates this connection with a full login (login_command.cpp).
  Status Login(const ClientPolicy& policy);

  // The owning node, set by the node once the connection is open; cleared on close.
  void setNode(std::shared_ptr<NodeLink> node) { node_ = std::move(node); }
  std::shared_ptr<NodeLink> node() const { return node_.lock(); }

  // The scratch buffer taken from the buffer pool; empty once the connection is closed.
  std::vector<std::uint8_t>& dataBuffer() { return dataBuffer_; }
  // Marks the first `n` bytes of the scratch buffer as holding a secret (credentials, a session
  // token). wipeSecrets overwrites the marked bytes with zeros (OPENSSL_cleanse) and clears the
  // mark; Close wipes them before the buffer goes back to the pool.
  void markSecret(std::size_t n) { secretBytes_ = std::max(secretBytes_, n); }
  void wipeSecrets();

  Clock::time_point deadline() const { return deadline_; }
  std::chrono::nanoseconds socketTimeout() const { return socketTimeout_; }
  const std::string& address() const { return address_; }

 private:
  friend struct detail::ConnectionAccess;

  Status updateDeadline();
  Error fail(const CausePtr& cause);

  std::weak_ptr<NodeLink> node_;
  std::chrono::nanoseconds socketTimeout_{0};
  Clock::time_point deadline_{};
  std::chrono::nanoseconds idleTimeout_{0};
  Clock::time_point idleDeadline_{};
  std::unique_ptr<NetStream> conn_;
  std::atomic<bool> connected_{false};
  std::vector<std::uint8_t> dataBuffer_;
  std::size_t secretBytes_ = 0;
  bool compressed_ = false;
  std::unique_ptr<Inflater> inflater_;
  std::once_flag closer_;
  std::string address_;
};

// Converts a stream error (never null: only a failure is converted) into a library error: a
// time-out becomes a new TIMEOUT wrapping it; anything else, a BrontavixError too, a new
// NETWORK_ERROR wrapping it. With a connection, the new error records the connection's node.
Error errToBrontavixErr(const Connection* connection, const CausePtr& error);

}  // namespace brontavix
