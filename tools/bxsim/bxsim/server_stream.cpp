/*
 * Moves bytes over one client connection by trying the I/O call first and polling only when it
 * would block. waitFor is the common wait, watching the socket and the stop descriptor together;
 * tlsWait chooses its direction from OpenSSL's answer. A kOk from either means "try the same call
 * again", and any other status ends the operation. AcceptTls sets ssl_, which switches ReadExact
 * and WriteAll from recv/send to OpenSSL, while Pause and DrainUntilClosed never look at it.
 */
#include "bxsim/server_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace bxsim {
namespace {

// Milliseconds until `deadline` for poll(): -1 without one, rounded up so that a poll never
// returns just before the deadline and spins.
int pollTimeout(Deadline deadline) {
  if (!deadline) return -1;
  const auto now = Clock::now();
  if (*deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  // Capped at 1,000,000 ms, about 16.7 minutes, so the value fits an int. Callers loop and test
  // the real deadline, so a longer wait simply polls again.
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

bool passed(Deadline deadline) { return deadline && Clock::now() >= *deadline; }

}  // namespace

ServerStream::ServerStream(UniqueFd fd, int stopFd) : fd_(std::move(fd)), stopFd_(stopFd) {
  // The current flags are read first so that adding O_NONBLOCK keeps the others. On a blocking
  // socket recv and send would wait past the deadline and miss the stop descriptor.
  const int flags = ::fcntl(fd_.Get(), F_GETFL, 0);
  ::fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK);
}

IoStatus ServerStream::waitFor(short events, Deadline deadline) const {
  for (;;) {
    pollfd fds[2] = {{fd_.Get(), events, 0}, {stopFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, pollTimeout(deadline));
    if (n < 0) {
      // A signal ended the poll early; the next round computes the remaining time afresh, so
      // interruptions do not extend the deadline.
      if (errno == EINTR) continue;
      return IoStatus::kError;
    }
    // Tested before the socket, so stopping wins when both are ready and a busy client cannot
    // delay it.
    if (fds[1].revents != 0) return IoStatus::kStopped;
    if (fds[0].revents != 0) return IoStatus::kOk;  // errors and hang-ups surface in the I/O call
    if (passed(deadline)) return IoStatus::kTimeout;
  }
}

// Watches the stop descriptor alone, so a peer that closes or sends meanwhile goes unnoticed until
// the next read or write.
IoStatus ServerStream::Pause(Clock::time_point deadline) const {
  for (;;) {
    pollfd fd{stopFd_, POLLIN, 0};
    const int n = ::poll(&fd, 1, pollTimeout(deadline));
    if (n < 0 && errno != EINTR) return IoStatus::kError;
    if (n > 0) return IoStatus::kStopped;
    if (passed(deadline)) return IoStatus::kTimeout;
  }
}

// Has no deadline: a silent peer holds it until the node stops. A connection reset is kError here,
// unlike in ReadExact, which reports it as kClosed.
IoStatus ServerStream::DrainUntilClosed() {
  char buf[4096];
  for (;;) {
    const IoStatus s = waitFor(POLLIN, std::nullopt);
    if (s != IoStatus::kOk) return s;
    const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    if (n == 0) return IoStatus::kClosed;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return IoStatus::kError;
  }
}

// Must directly follow the failed SSL call, whose result SSL_get_error interprets. The direction
// comes from OpenSSL because a TLS read may need to write first, and the reverse.
IoStatus ServerStream::tlsWait(int sslResult, Deadline deadline) {
  switch (SSL_get_error(ssl_.get(), sslResult)) {
    case SSL_ERROR_WANT_READ:
      return waitFor(POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
      return waitFor(POLLOUT, deadline);
    case SSL_ERROR_ZERO_RETURN:
      return IoStatus::kClosed;
    case SSL_ERROR_SYSCALL:
      // An abrupt end of the TCP stream without close_notify.
      return ERR_peek_error() == 0 ? IoStatus::kClosed : IoStatus::kError;
    default:
      return IoStatus::kError;
  }
}

IoStatus ServerStream::AcceptTls(SSL_CTX* ctx, Deadline deadline) {
  ssl_.reset(SSL_new(ctx));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.Get()) != 1) return IoStatus::kError;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could turn
    // a plain "want read" into a failure.
    ERR_clear_error();
    const int r = SSL_accept(ssl_.get());
    if (r == 1) return IoStatus::kOk;
    const IoStatus s = tlsWait(r, deadline);
    if (s != IoStatus::kOk) {
      ERR_clear_error();
      // A peer that leaves during the handshake counts as a failed handshake, not an orderly
      // close. Timeout and stop pass through unchanged.
      return s == IoStatus::kClosed ? IoStatus::kError : s;
    }
  }
}

// The deadline covers the whole read but is consulted only when data runs out, so bytes already
// waiting are still taken after it. On failure the number of bytes read is not returned, so a
// caller cannot resume. n = 0 succeeds without any I/O.
IoStatus ServerStream::ReadExact(char* buf, std::size_t n, Deadline deadline) {
  std::size_t done = 0;
  while (done < n) {
    if (ssl_) {
      std::size_t got = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(ssl_.get(), buf + done, n - done, &got);
      if (r == 1) {
        done += got;
        continue;
      }
      const IoStatus s = tlsWait(r, deadline);
      if (s != IoStatus::kOk) return s;
      continue;
    }
    const ssize_t got = ::recv(fd_.Get(), buf + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return IoStatus::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return errno == ECONNRESET ? IoStatus::kClosed : IoStatus::kError;
    }
    const IoStatus s = waitFor(POLLIN, deadline);
    if (s != IoStatus::kOk) return s;
  }
  return IoStatus::kOk;
}

// A short write just advances `done`: with n = 10 and 4 bytes taken, the next call sends 6 from
// buf + 4.
IoStatus ServerStream::WriteAll(const char* buf, std::size_t n, Deadline deadline) {
  std::size_t done = 0;
  while (done < n) {
    if (ssl_) {
      std::size_t put = 0;
      ERR_clear_error();
      const int r = SSL_write_ex(ssl_.get(), buf + done, n - done, &put);
      if (r == 1) {
        done += put;
        continue;
      }
      const IoStatus s = tlsWait(r, deadline);
      if (s != IoStatus::kOk) return s;
      continue;
    }
    // Without MSG_NOSIGNAL, writing to a closed connection raises SIGPIPE, which by default ends
    // the process. With it the call fails with EPIPE, reported below as kClosed.
    const ssize_t put = ::send(fd_.Get(), buf + done, n - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const IoStatus s = waitFor(POLLOUT, deadline);
      if (s != IoStatus::kOk) return s;
      continue;
    }
    return (put < 0 && (errno == EPIPE || errno == ECONNRESET)) ? IoStatus::kClosed
                                                                : IoStatus::kError;
  }
  return IoStatus::kOk;
}

// The bxsim:: prefix is required: inside the class the plain name finds this member, not the free
// function.
std::string ServerStream::PeerCommonName() const { return bxsim::PeerCommonName(ssl_.get()); }

}  // namespace bxsim
