// A TCP or TLS byte stream with one deadline for both directions; internal to the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "brontavix/error.h"
#include "brontavix/openssl_util.h"

namespace brontavix {

using Clock = std::chrono::steady_clock;

// The result of a stream operation that gives nothing back: nothing, or the foreign cause of its
// failure (never null).
using CauseStatus = std::expected<void, CausePtr>;

// Owns one file descriptor; closes it when destroyed. Non-copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; returns the errno of a failing close, else 0.
  int reset();

 private:
  int fd_ = -1;
};

// What the TLS layer's socket BIO works on: the descriptor and the errno of its last failing
// call.
struct SocketBioState {
  int fd = -1;
  int lastErrno = 0;
};

// A connected, non-blocking TCP socket, optionally with TLS on top. Reads and writes wait for
// the socket with poll and fail with a time-out cause once the deadline has passed. Errors are
// foreign causes (PlainError); the Connection converts them. Used by one thread at a time.
class NetStream {
  // Only Dial makes a NetStream: the key to its constructor is private to the class.
  class Key {
    Key() = default;
    friend class NetStream;
  };

 public:
  NetStream(Key, UniqueFd fd, std::string address);
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;
  ~NetStream();

  // Dials `address` ("host:port" or "[v6]:port"), trying each resolved address until
  // `timeout` has passed. The cause of a failure reports Timeout() for a time-out.
  static std::expected<std::unique_ptr<NetStream>, CausePtr> Dial(const std::string& address,
                                                                  std::chrono::nanoseconds timeout);

  // Runs the TLS client handshake with `ctx`, verifying the server certificate for
  // `serverName` (a DNS name or an IP address text), until `deadline`.
  CauseStatus StartTls(SSL_CTX* ctx, const std::string& serverName, Clock::time_point deadline);
  // Checks again that the peer's certificate is valid for `name`.
  CauseStatus VerifyHostName(const std::string& name) const;

  // The deadline of every following read and write; none means wait forever.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Reads at most `len` (> 0) bytes; the end of the stream is the cause "EOF".
  std::expected<std::size_t, CausePtr> ReadSome(std::uint8_t* buf, std::size_t len);
  // Writes all `len` bytes, or fails with the cause (having written part of them, perhaps).
  CauseStatus WriteAll(const std::uint8_t* buf, std::size_t len);
  // Closes the stream (TLS close notify without waiting, then the socket); fails with the cause
  // of a failing close of the socket, which is closed all the same.
  CauseStatus Close();

  const std::string& address() const { return address_; }
  int fd() const { return fd_.get(); }

 private:
  // Waits until the socket is ready for `events`; fails when the deadline passes first.
  CauseStatus wait(short events, const char* op) const;
  // After a TLS call `op` returned `ret`: waits for the socket and succeeds when the call is to
  // be made again, or fails with the cause of the call's failure.
  CauseStatus sslRetry(int ret, const char* op);

  UniqueFd fd_;
  std::string address_;
  std::optional<Clock::time_point> deadline_;
  SslPtr ssl_;
  SocketBioState bio_;
};

}  // namespace brontavix
