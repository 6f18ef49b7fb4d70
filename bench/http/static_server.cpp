// The HTTP reference of bench/run: the least an HTTP/1.1 server can do on this machine. It
// answers every request with the same fixed response (the answer of /v1/ping), keeps connections
// alive, and runs as many threads as the agent's server, on the same Boost.Asio. No router, no
// middleware, no logging, no limits: the difference to the agent's /v1/ping is what those cost.
//
//   static_server PORT [THREADS]   (listens on 127.0.0.1; prints "ready" once listening)
// Boost 1.74's Asio uses std::exchange without including <utility> itself.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\nping";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  void Start() { read(); }

 private:
  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_.data() + used_, buf_.size() - used_),
                            [self](boost::system::error_code ec, std::size_t n) {
                              if (ec) return;
                              self->used_ += n;
                              self->answer();
                            });
  }
  // Answers every complete request in the buffer, then reads on.
  void answer() {
    std::string_view in(buf_.data(), used_);
    std::size_t requests = 0, consumed = 0;
    for (std::size_t end; (end = in.find("\r\n\r\n", consumed)) != std::string_view::npos;) {
      consumed = end + 4;
      ++requests;
    }
    if (consumed == 0 && used_ == buf_.size()) return;  // a header over the buffer: drop it
    std::memmove(buf_.data(), buf_.data() + consumed, used_ - consumed);
    used_ -= consumed;
    if (requests == 0) return read();
    out_.clear();
    for (std::size_t i = 0; i < requests; ++i) out_ += kResponse;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_),
                      [self](boost::system::error_code ec, std::size_t) {
                        if (!ec) self->read();
                      });
  }

  tcp::socket socket_;
  std::array<char, 16384> buf_{};
  std::size_t used_ = 0;
  std::string out_;
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->Start();
    }
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  accept(acceptor);
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::jthread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
}
