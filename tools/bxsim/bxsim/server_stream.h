// One accepted client connection, plain or TLS, driven over a non-blocking socket. Every wait
// also watches the node's stop descriptor, so a stopping node never waits on a client.
// Used by the one thread that serves the connection; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "bxsim/tls_context.h"
#include "bxsim/unique_fd.h"

namespace bxsim {

using Clock = std::chrono::steady_clock;
// Absent: no limit.
using Deadline = std::optional<Clock::time_point>;

enum class IoStatus {
  kOk,
  kClosed,   // the peer closed the stream (or shut it down)
  kTimeout,  // the deadline passed
  kStopped,  // the node is stopping
  kError,    // socket or TLS failure
};

class ServerStream {
 public:
  // Takes ownership of `fd` (made non-blocking here). `stopFd` stays owned by the node and must
  // outlive the stream; it turns readable when the node stops.
  ServerStream(UniqueFd fd, int stopFd);

  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // Runs the server side of the TLS handshake; later reads and writes go through TLS.
  IoStatus AcceptTls(SSL_CTX* ctx, Deadline deadline);
  // Reads exactly `n` bytes; `kClosed` when the stream ends first.
  IoStatus ReadExact(char* buf, std::size_t n, Deadline deadline);
  // Writes all `n` bytes.
  IoStatus WriteAll(const char* buf, std::size_t n, Deadline deadline);
  // Waits until `deadline` without touching the stream: `kTimeout` when it passes (the normal
  // end), `kStopped` when the node stops first.
  IoStatus Pause(Clock::time_point deadline) const;
  // Reads and discards raw socket bytes (below TLS, so a handshake never completes) until the
  // peer closes or the node stops.
  IoStatus DrainUntilClosed();

  // Common name of a verified client certificate; empty without TLS or certificate.
  std::string PeerCommonName() const;
  bool IsTls() const { return ssl_ != nullptr; }
  // The socket, for a shutdown from another thread; stays open while the stream lives.
  int Fd() const { return fd_.Get(); }

 private:
  // Waits for `events` on the socket. kOk when ready.
  IoStatus waitFor(short events, Deadline deadline) const;
  IoStatus tlsWait(int sslResult, Deadline deadline);

  UniqueFd fd_;
  int stopFd_;
  SslPtr ssl_;
};

}  // namespace bxsim
