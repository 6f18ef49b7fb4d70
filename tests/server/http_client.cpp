// Blocking test client over POSIX sockets with receive and send deadlines.
#include "server/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace vek::server::testing {
// Splits a raw HTTP answer at the first blank line into status, lower-case headers and body, and
// drives the sockets that fetch such answers. Get sends one request, reads until the server closes
// and parses what came, while ReadResponse calls the parser on its growing buffer to learn the
// body length and so works on a connection that stays open. Without a blank line the result keeps
// status 0 and an empty body.
HttpResult ParseResponse(const std::string& raw) {
  HttpResult result;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return result;
  std::string head = raw.substr(0, end);
  result.body = raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  std::string statusLine = head.substr(0, pos);
  // In "HTTP/1.1 200 OK" the code fills indexes 9 to 11, so 12 characters are the least that hold
  // it; a shorter line leaves status 0.
  if (statusLine.size() >= 12) result.status = std::stoi(statusLine.substr(9, 3));
  // `pos` stands on the line break before the next header. `head` lacks the final break, so the
  // last header runs to its end and stops the loop.
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      // A value of spaces only gives npos here, which erases it whole.
      value.erase(0, value.find_first_not_of(' '));
      result.headers[name] = value;
    }
    pos = next;
  }
  return result;
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds deadline,
                             const std::string& source, bool quiet) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no deadline.
  tv.tv_sec = deadline.count() / 1000;
  tv.tv_usec = (deadline.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Binding before connecting sets the address the server sees; port 0 lets the kernel pick one.
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    if (!quiet) ADD_FAILURE() << "bind to " << source << " failed, errno " << errno;
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (!quiet) ADD_FAILURE() << "connect to 127.0.0.1:" << port << " failed, errno " << errno;
    return;
  }
  connected_ = true;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawConnection::ReadAll(bool& closed) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // 0 is an orderly close, ECONNRESET a refused one; a timeout leaves the connection open.
    closed = n == 0 || errno == ECONNRESET;
    return out;
  }
}

std::optional<std::string> RawConnection::ReadResponse() {
  std::string out;
  char buf[65536];
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      HttpResult head = ParseResponse(out);
      std::size_t length = 0;
      // A missing Content-Length counts as an empty body.
      if (auto cl = head.Header("content-length"); !cl.empty()) length = std::stoul(cl);
      // With the blank line at 40 and a length of 5, 49 bytes are needed.
      if (out.size() >= end + 4 + length) return out.substr(0, end + 4 + length);
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

HttpResult Get(std::uint16_t port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& extra) {
  RawConnection connection(port, std::chrono::seconds(10));
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : extra) request += name + ": " + value + "\r\n";
  // ReadAll returns only on a close, an error or the deadline, so the server must be asked to
  // close.
  request += "Connection: close\r\n\r\n";
  EXPECT_TRUE(connection.Send(request));
  bool closed = false;
  std::string raw = connection.ReadAll(closed);
  EXPECT_TRUE(closed) << "the server did not close the connection in time";
  return ParseResponse(raw);
}

bool RawConnection::Readable() const {
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout makes poll return at once.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace vek::server::testing
