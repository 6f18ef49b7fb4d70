#include "bxsim/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bxsim/listener.h"

namespace bxsim {
namespace {

// A blocking connection to the target, or an invalid descriptor.
UniqueFd dial(const std::string& address, std::uint16_t port) {
  auto where = MakeSocketAddress(address, port);
  if (!where) return UniqueFd();
  UniqueFd fd(::socket(where->family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  if (::connect(fd.Get(), where->get(), where->len) != 0) return UniqueFd();
  return fd;
}

// Moves what is readable on `from` to `to`; false when `from` ended or either side failed.
bool pump(int from, int to) {
  char buf[16384];
  // MSG_DONTWAIT keeps a spurious wakeup from blocking here; that case returns true and relay goes
  // back to poll.
  const ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;
  ssize_t off = 0;
  while (off < n) {
    // send may take only part of the data, so the loop resumes at off. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE.
    const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += w;
  }
  return true;
}

}  // namespace

Forwarder::Forwarder(std::string targetAddress, std::uint16_t targetPort)
    : targetAddress_(std::move(targetAddress)),
      targetPort_(targetPort),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Forwarder::~Forwarder() { Stop(); }

std::expected<void, std::string> Forwarder::Start() {
  if (acceptor_.joinable()) return std::unexpected("forwarder already runs");
  if (!stopFd_.Valid()) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  auto fd = Listen("127.0.0.1", 0);
  if (!fd) return std::unexpected(fd.error());
  listener_ = std::move(*fd);
  port_ = LocalPort(listener_.Get());
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  return {};
}

void Forwarder::Stop() {
  if (!acceptor_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stopFd_.Get(), &one, sizeof one);
  acceptor_.request_stop();
  // Joined before relays_ is emptied, so no new relay can be added afterwards.
  acceptor_.join();
  std::list<std::unique_ptr<Relay>> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  relays.clear();  // joins every relay thread; each one sees the stop descriptor
  listener_.Reset();
}

void Forwarder::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The listener is non-blocking, so a client that vanished after poll gives an invalid
    // descriptor here instead of a stall.
    if (!client.Valid()) continue;
    accepted_.fetch_add(1);
    std::lock_guard lock(mu_);
    // Finished relays are joined here, so that a long-running forwarder keeps few threads.
    relays_.remove_if([](const std::unique_ptr<Relay>& r) { return r->done.load(); });
    auto r = std::make_unique<Relay>();
    Relay* raw = r.get();
    r->thread = std::jthread([this, raw, c = std::move(client)]() mutable {
      relay(std::move(c));
      // Set last, so once acceptLoop sees it, the join waits only for the thread to return.
      raw->done.store(true);
    });
    relays_.push_back(std::move(r));
  }
}

void Forwarder::relay(UniqueFd client) {
  UniqueFd target = dial(targetAddress_, targetPort_);
  if (!target.Valid()) return;
  for (;;) {
    pollfd fds[3] = {
        {client.Get(), POLLIN, 0}, {target.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    // Any event counts, including a hang-up or error: pump then meets it in recv and ends the
    // relay. The end of one side closes both.
    if (fds[0].revents != 0 && !pump(client.Get(), target.Get())) return;
    if (fds[1].revents != 0 && !pump(target.Get(), client.Get())) return;
  }
}

}  // namespace bxsim
