// A blocking HTTP/1.1 client for the server tests, over 127.0.0.1 only, with a deadline on
// every socket operation so a broken server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek::server::testing {

struct HttpResult {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\nbody".
HttpResult ParseResponse(const std::string& raw);

// GET `target` from 127.0.0.1:`port` with `extra` headers; fails the test on a socket error.
HttpResult Get(std::uint16_t port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& extra = {});

// A raw TCP connection to 127.0.0.1:`port`, with send and receive deadlines.
class RawConnection {
 public:
  // Connects from `source` (a loopback address, any port) to 127.0.0.1:`port`; a failure to
  // connect fails the test unless `quiet`, and leaves Connected() false.
  RawConnection(std::uint16_t port, std::chrono::milliseconds deadline,
                const std::string& source = "127.0.0.1", bool quiet = false);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(const std::string& bytes);
  // Reads until the peer closes or the deadline passes. `closed` tells which happened.
  std::string ReadAll(bool& closed);
  // Reads one response (headers and Content-Length body); nothing on close or timeout.
  std::optional<std::string> ReadResponse();
  bool Connected() const { return connected_; }
  // Whether bytes of an answer wait to be read, without reading them.
  bool Readable() const;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace vek::server::testing
