/*
 * Runs a simulated node as one acceptor thread plus a thread for each admitted connection, over a
 * State they share with the public methods. Start binds the sockets and launches the acceptor,
 * which polls a stop eventfd, a wake eventfd and the listeners, and hands admitted sockets to
 * ServeConnection. While the node runs, listeners change on the acceptor thread, so SetFaults
 * raises a numbered request and waits for it. `mu` covers settings and listen state, `connMu` the
 * connection slots and `statsMu` the counters; threads are joined with none of the three held.
 */
#include "bxsim/node.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "bxsim/listener.h"
#include "bxsim/node_state.h"

namespace bxsim {
namespace {

// The counter is shared by the whole process, so nodes made side by side get different names:
// first BB900000000A000, then BB900000000A001.
std::string generatedName() {
  static std::atomic<unsigned> counter{0};
  char buf[32];
  std::snprintf(buf, sizeof buf, "BB9%012X", 0xA000u + counter.fetch_add(1));
  return buf;
}

void signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// One read resets the counter to zero however many signals came in; with nothing pending, the
// non-blocking eventfd returns at once.
void drain(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
}

}  // namespace

Node::Node(NodeOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->name = state_->options.name.empty() ? generatedName() : state_->options.name;
  state_->port = state_->options.port;
  state_->stopFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state_->wakeFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state_->auth = std::make_shared<Auth>();
  // Fixed text: info command name
  state_->info.Set("node", state_->name);
}

Node::~Node() { Stop(); }

std::expected<void, std::string> Node::bindListeners() {
  // Called with state_->mu held, by Start or by the acceptor thread.
  State& st = *state_;
  // With port 0 and both families, the system picks the IPv4 port and ::1 must then take the same
  // number. If IPv4 gets 40001 but ::1 has it in use, the IPv4 socket is dropped with `fds` and
  // the next round starts from port 0 again, for up to ten rounds.
  const int attempts = st.port == 0 && st.options.ipv4 && st.options.ipv6 ? 10 : 1;
  std::string error;
  for (int i = 0; i < attempts; ++i) {
    std::vector<UniqueFd> fds;
    std::uint16_t port = st.port;
    error.clear();
    for (const char* address : {"127.0.0.1", "::1"}) {
      const bool wanted = address[0] == '1' ? st.options.ipv4 : st.options.ipv6;
      if (!wanted) continue;
      auto fd = Listen(address, port);
      if (!fd) {
        error = fd.error();
        break;
      }
      port = LocalPort(fd->Get());
      fds.push_back(std::move(*fd));
    }
    if (error.empty()) {
      if (fds.empty()) return std::unexpected("node listens on no address");
      // Stored only once each wanted address is bound, so a failed round keeps the old value;
      // later binds reuse this number.
      st.port = port;
      st.listeners = std::move(fds);
      return {};
    }
  }
  return std::unexpected(error);
}

std::expected<void, std::string> Node::Start() {
  State& st = *state_;
  std::lock_guard lifecycle(st.lifecycleMu);
  std::lock_guard lock(st.mu);
  if (st.running) return std::unexpected("node " + st.name + " already runs");
  if (!st.stopFd.Valid() || !st.wakeFd.Valid()) return std::unexpected("eventfd failed");
  if (auto bound = bindListeners(); !bound) return bound;
  // Binding comes first even when connects are to be refused, because it fixes the port number
  // that Port() reports.
  if (st.faults.refuse) st.listeners.clear();
  st.running = true;
  st.acceptor = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  return {};
}

// The acceptor is joined before the connection threads so that no slot can be added after the list
// is taken. `lifecycleMu` is held throughout to keep Start out, but `mu` and `connMu` are released
// before joining because the threads being joined take them.
void Node::Stop() {
  State& st = *state_;
  std::lock_guard lifecycle(st.lifecycleMu);
  {
    std::lock_guard lock(st.mu);
    if (!st.running) return;
  }
  signal(st.stopFd.Get());
  st.acceptor.request_stop();
  st.acceptor.join();
  std::list<std::unique_ptr<ConnSlot>> conns;
  {
    std::lock_guard lock(st.connMu);
    conns.swap(st.conns);
  }
  for (auto& c : conns) c->thread.join();
  conns.clear();
  // The stop signal must stay readable until the last connection thread is gone, and be cleared
  // before another Start, whose acceptor would otherwise quit at once.
  drain(st.stopFd.Get());
  {
    std::lock_guard lock(st.mu);
    st.listeners.clear();
    st.running = false;
    // No acceptor is left to answer, so this releases a SetFaults call still waiting for its
    // listen change.
    st.listenApplied = st.listenWanted;
  }
  st.listenCv.notify_all();
}

bool Node::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::uint16_t Node::Port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

std::string Node::Address() const {
  const std::string port = std::to_string(Port());
  return state_->options.ipv4 ? "127.0.0.1:" + port : "[::1]:" + port;
}

std::string Node::Name() const {
  std::lock_guard lock(state_->mu);
  return state_->name;
}

void Node::Rename(std::string name) {
  // Fixed text: info command name
  state_->info.Set("node", name);
  std::lock_guard lock(state_->mu);
  state_->name = std::move(name);
}

// Runs on the acceptor thread. Copying `listenWanted` answers the requests raised so far in one
// pass: with wanted 3 and applied 1, the waiters for 2 and 3 are both released. Listeners already
// open are kept.
void Node::applyListenState() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.listenError.clear();
    if (st.faults.refuse) {
      st.listeners.clear();
    } else if (st.listeners.empty()) {
      if (auto bound = bindListeners(); !bound) st.listenError = bound.error();
    }
    st.listenApplied = st.listenWanted;
  }
  st.listenCv.notify_all();
}

void Node::reapFinished() {
  State& st = *state_;
  std::list<std::unique_ptr<ConnSlot>> finished;
  {
    std::lock_guard lock(st.connMu);
    for (auto it = st.conns.begin(); it != st.conns.end();) {
      // Taken before the splice, which moves the element into `finished` and would carry the
      // iterator along with it.
      auto next = std::next(it);
      if ((*it)->done.load()) finished.splice(finished.end(), st.conns, it);
      it = next;
    }
  }
  for (auto& c : finished) c->thread.join();
}

void Node::acceptLoop(std::stop_token stop) {
  State& st = *state_;
  while (!stop.stop_requested()) {
    // Rebuilt each round because applyListenState may have closed or replaced listeners. Index 0
    // is stop, 1 is wake, and listeners start at 2.
    std::vector<pollfd> fds;
    fds.push_back({st.stopFd.Get(), POLLIN, 0});
    fds.push_back({st.wakeFd.Get(), POLLIN, 0});
    for (const UniqueFd& l : st.listeners) fds.push_back({l.Get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      drain(st.wakeFd.Get());
      applyListenState();
      continue;  // the listener set may have changed
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (;;) {
        UniqueFd conn(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.Valid()) break;  // EAGAIN or a connection that went away
        reapFinished();
        const Faults faults = st.FaultsSnapshot();
        std::uint64_t open = 0;
        {
          std::lock_guard lock(st.statsMu);
          open = st.stats.connectionsOpen;
        }
        // Only this thread raises `connectionsOpen`, so the count can only have fallen since it
        // was read. With the default limit, a connection arriving while 256 are open is closed.
        if (faults.drop || open >= st.options.maxConnections) {
          st.Bump(&NodeStats::connectionsRejected);
          continue;  // closed by `conn` going out of scope
        }
        auto slot = std::make_unique<ConnSlot>();
        ConnSlot* raw = slot.get();
        raw->fd = conn.Get();
        // Held until the thread is stored in the slot. A connection that ends at once needs this
        // lock before it can set `done`, so no slot is marked done while `thread` is empty.
        std::lock_guard lock(st.connMu);
        st.conns.push_back(std::move(slot));
        // Counted once registered, so a waiter that sees the count can also close it.
        {
          std::lock_guard statsLock(st.statsMu);
          ++st.stats.connectionsAccepted;
          ++st.stats.connectionsOpen;
        }
        st.statsCv.notify_all();
        raw->thread = std::jthread([&st, raw, fd = std::move(conn)]() mutable {
          std::optional<ServerStream> stream(std::in_place, std::move(fd), st.stopFd.Get());
          ServeConnection(st, *stream);
          {
            // The ending order matters: `fd` becomes -1 so CloseConnections cannot hit a reused
            // descriptor number, then the stream is destroyed, then the open count drops, and
            // `done` comes last because it lets the slot be reaped.
            std::lock_guard lock(st.connMu);
            raw->fd = -1;
          }
          stream.reset();
          st.Bump(&NodeStats::connectionsOpen, -1);
          raw->done = true;
        });
      }
    }
  }
  std::lock_guard lock(st.mu);
  st.listeners.clear();
}

void Node::CloseConnections() {
  std::lock_guard lock(state_->connMu);
  for (auto& c : state_->conns) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
}

// --- info ---

void Node::SetInfo(std::string name, std::string answer) {
  state_->info.Set(std::move(name), std::move(answer));
}
void Node::RemoveInfo(const std::string& name) { state_->info.Remove(name); }
void Node::SetNamespace(std::string ns, std::map<std::string, std::string> stats) {
  state_->info.SetNamespace(std::move(ns), std::move(stats));
}
void Node::RemoveNamespace(const std::string& ns) { state_->info.RemoveNamespace(ns); }
void Node::SetInfoPrefix(std::string prefix, InfoPrefixHandler handler) {
  state_->info.SetPrefixHandler(std::move(prefix), std::move(handler));
}
void Node::SetInfoProvider(InfoProvider provider) { state_->info.SetProvider(std::move(provider)); }
std::string Node::AnswerFor(std::string_view requestBody) const {
  return state_->info.Answer(requestBody);
}

// --- security ---

void Node::SetSecurity(bool enabled) { GetAuth()->SetSecurity(enabled); }
void Node::AddUser(const std::string& user, const std::string& password) {
  GetAuth()->AddUser(user, password);
}
void Node::AddUserHash(const std::string& user, const std::string& bcryptHash) {
  GetAuth()->AddUserHash(user, bcryptHash);
}
void Node::RemoveUser(const std::string& user) { GetAuth()->RemoveUser(user); }
void Node::SetSessionTtl(std::optional<std::chrono::seconds> ttl) { GetAuth()->SetSessionTtl(ttl); }
void Node::ExpireSessions() { GetAuth()->ExpireSessions(); }
// Users and sessions stay in the object being replaced, so call this before AddUser. A request
// being answered keeps its snapshot of the old one.
void Node::SetAuth(std::shared_ptr<Auth> auth) {
  std::lock_guard lock(state_->mu);
  state_->auth = std::move(auth);
}
std::shared_ptr<Auth> Node::GetAuth() const { return state_->AuthSnapshot(); }

// --- TLS ---

std::expected<void, std::string> Node::SetTls(const TlsSettings& settings) {
  // Built before the lock is taken, so settings that fail leave the current context in place.
  auto ctx = MakeServerContext(settings);
  if (!ctx) return std::unexpected(ctx.error());
  std::lock_guard lock(state_->mu);
  state_->tls = std::move(*ctx);
  return {};
}

std::expected<void, std::string> Node::SetTls(std::string certPem, std::string keyPem,
                                              std::string clientCaPem, bool requireClientCert) {
  return SetTls(TlsSettings{std::move(certPem), std::move(keyPem), std::move(clientCaPem),
                            requireClientCert});
}

void Node::ClearTls() {
  std::lock_guard lock(state_->mu);
  state_->tls.reset();
}

bool Node::TlsEnabled() const { return state_->TlsSnapshot() != nullptr; }

// --- faults ---

std::expected<void, std::string> Node::SetFaults(Faults faults) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  const bool listenChange = st.faults.refuse != faults.refuse;
  st.faults = std::move(faults);
  if (!listenChange || !st.running) return {};
  // The number is taken under `mu`, which the acceptor needs to apply the change; the wait below
  // releases it. If binding fails, the new faults stay stored.
  const std::uint64_t wanted = ++st.listenWanted;
  signal(st.wakeFd.Get());
  st.listenCv.wait(lock, [&] { return st.listenApplied >= wanted; });
  if (!st.listenError.empty()) return std::unexpected(st.listenError);
  return {};
}

Faults Node::GetFaults() const { return state_->FaultsSnapshot(); }

void Node::ClearFaults() { (void)SetFaults(Faults{}); }

std::expected<void, std::string> Node::SetRefuse(bool on) {
  Faults f = GetFaults();
  f.refuse = on;
  return SetFaults(std::move(f));
}

namespace {
template <typename Change>
void changeFaults(Node& node, Change change) {
  Faults f = node.GetFaults();
  change(f);
  (void)node.SetFaults(std::move(f));
}
}  // namespace

void Node::SetDrop(bool on) {
  changeFaults(*this, [&](Faults& f) { f.drop = on; });
}
void Node::SetHang(bool on) {
  changeFaults(*this, [&](Faults& f) { f.hang = on; });
}
void Node::SetDelay(std::chrono::milliseconds delay) {
  changeFaults(*this, [&](Faults& f) { f.delay = delay; });
}
void Node::SetCloseAfterBytes(std::optional<std::size_t> bytes) {
  changeFaults(*this, [&](Faults& f) { f.closeAfterBytes = bytes; });
}
void Node::SetGarbageHeader(bool on) {
  changeFaults(*this, [&](Faults& f) {
    if (on) {
      // ServeConnection looks at `rawAnswer` before an announced length or a byte limit, so this
      // fault wins over both.
      f.rawAnswer = std::string(kHeaderSize, '\xff');
    } else {
      f.rawAnswer.reset();
    }
  });
}
void Node::SetOversizedHeader(std::optional<std::uint64_t> length, bool sendBody) {
  changeFaults(*this, [&](Faults& f) {
    f.announcedLength = length;
    f.sendAnnouncedBody = sendBody;
  });
}
void Node::SetErrorAnswer(std::optional<std::string> text) {
  changeFaults(*this, [&](Faults& f) { f.errorAnswer = std::move(text); });
}
void Node::SetHangOn(std::vector<std::string> commands) {
  changeFaults(*this, [&](Faults& f) { f.hangOn = std::move(commands); });
}

// --- observation ---

NodeStats Node::Stats() const {
  std::lock_guard lock(state_->statsMu);
  return state_->stats;
}

// The predicate runs with `statsMu` held, so it must not call Stats() or another method that takes
// that lock. It is checked on wakeups and a last time at the timeout.
bool Node::WaitFor(const std::function<bool(const NodeStats&)>& predicate,
                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->statsMu);
  return state_->statsCv.wait_for(lock, timeout, [&] { return predicate(state_->stats); });
}

std::vector<std::vector<std::string>> Node::RecentInfoRequests() const {
  std::lock_guard lock(state_->statsMu);
  return {state_->recentInfo.begin(), state_->recentInfo.end()};
}

}  // namespace bxsim
