// Store loads on the server: they run beside the threads that read requests, so quick routes
// answer while loads wait; a client that goes away ends its load; a large answer is spooled and
// written out with its length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/loader_internal.h"
#include "common/store_test_util.h"
#include "log/logger.h"
#include "server/basic_auth.h"
#include "server/fake_entries.h"
#include "server/http_client.h"
#include "server/secure_fixture.h"
#include "server/session_internal.h"
#include "server/tls_client.h"

namespace vek::server::testing {
namespace {

// A gate the test opens; readers wait on it before their first entry.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  int WaitingCount() {
    std::lock_guard lock(mutex);
    return waiting;
  }
};

// A store that never ends: after the gate, entries without end. Only a consumer that stops can
// end its load.
class EndlessReader final : public CountedReader {
 public:
  EndlessReader(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> open)
      : CountedReader(std::move(open)), gate_(std::move(gate)) {}
  common::handlers::StoreResult<common::Entry> ReadNext() override {
    if (n_ == 0) gate_->Wait();
    return FourEntries()[static_cast<std::size_t>(n_++ % 4)];
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::int64_t n_ = 0;
};

class EndlessHandler final : public EntryHandler {
 public:
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
  std::expected<common::EntryStream, std::string> LoadEntries() override {
    return LoadFrom(std::make_unique<EndlessReader>(gate, open));
  }
  std::expected<std::string, std::string> File() override { return std::string("/nonexistent"); }
};

class Quiet {
 public:
  Quiet() { log::Default().SetOutput(std::make_shared<log::DiscardWriter>()); }
  ~Quiet() { log::Default().Reset(); }
};

TEST(LoadTest, QuickRoutesAnswerWhileEveryLoadThreadIsBusyAndGoneClientsEndTheirLoads) {
  Quiet quiet;
  auto handler = std::make_shared<EndlessHandler>();
  ServerLimits limits;
  limits.threads = 1;  // one thread reads every request: a load on it would block everything
  limits.loadThreads = 2;
  TestServer server(handler, limits);

  // Six loads: two run (blocked at the gate), four wait their turn.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port(), std::chrono::seconds(10)));
    ASSERT_TRUE(clients.back()->Send("GET /v1/entries HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return handler->gate->WaitingCount() == 2; }));
  EXPECT_EQ(handler->open->load(), 2);  // queued, not started, not refused

  for (const char* target : {"/v1/ping", "/v1/health"}) {
    HttpResult r = Get(server.Port(), target);
    EXPECT_EQ(r.status, 200u) << target;
  }
  EXPECT_EQ(Get(server.Port(), "/v1/ping").body, "ping");

  // The clients go away; the endless loads can only end because their consumers stop.
  clients.clear();
  handler->gate->Open();
  EXPECT_TRUE(eventually([&] { return handler->open->load() == 0; }));
  EXPECT_TRUE(eventually([&] { return server.Server().ActiveConnections() == 0; }));
}

// A TLS server on 127.0.0.1 answering from `handler`, with a certificate from the test CA.
struct TlsLoadServer {
  ScratchFiles files;
  TlsFiles tls{files};
  std::unique_ptr<HttpServer> server;
  TlsClientOptions client{.caPem = tls.ca.CertPem()};

  explicit TlsLoadServer(std::shared_ptr<EntryHandler> handler) {
    auto web = files.Write("web.yml",
                           "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n");
    auto security = LoadWebSecurity(web.string());
    EXPECT_TRUE(security) << security.error();
    ServerConfig config;
    config.port = 0;
    config.listenAddress = "127.0.0.1";
    config.entryHandler = std::move(handler);
    config.outboundIp = [] { return std::expected<std::string, std::string>("127.0.0.1"); };
    if (security) config.security = *security;
    auto made = NewServer(std::move(config));
    EXPECT_TRUE(made) << made.error();
    if (made) server = std::move(*made);
  }
};

// Under TLS the watch is the same: a client that goes away mid-load ends its load.
TEST(LoadTest, AGoneTlsClientEndsItsLoad) {
  Quiet quiet;
  auto handler = std::make_shared<EndlessHandler>();
  TlsLoadServer tls(handler);
  ASSERT_TRUE(tls.server);
  {
    std::vector<std::unique_ptr<AbandonedTlsRequest>> gone;
    for (int i = 0; i < 2; ++i) {
      gone.push_back(std::make_unique<AbandonedTlsRequest>(
          tls.server->Port(), "GET /v1/entries HTTP/1.1\r\nHost: x\r\n\r\n", tls.client));
      ASSERT_TRUE(gone.back()->Ok());
    }
    ASSERT_TRUE(eventually([&] { return handler->gate->WaitingCount() == 2; }));
    auto ping = TlsGet(tls.server->Port(), "/v1/ping", tls.client);
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_EQ(ping->http.body, "ping") << "a quick route answers beside the loads";
  }
  handler->gate->Open();
  EXPECT_TRUE(eventually([&] { return handler->open->load() == 0; }));
  EXPECT_TRUE(eventually([&] { return tls.server->ActiveConnections() == 0; }));
}

// A client that took its answer and keeps the connection open without a closing alert does not
// hold the connection: the server waits for the alert only briefly.
TEST(LoadTest, ATlsClientThatNeverSendsItsClosingAlertDoesNotHoldTheConnection) {
  Quiet quiet;
  TlsLoadServer tls(std::make_shared<FakeEntryHandler>());
  ASSERT_TRUE(tls.server);
  AbandonedTlsRequest silent(tls.server->Port(),
                             "GET /v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                             tls.client);
  ASSERT_TRUE(silent.Ok());
  // The socket stays open on this side all along; the write time-out (a minute) is far off.
  EXPECT_TRUE(eventually([&] { return tls.server->ActiveConnections() == 0; }))
      << tls.server->ActiveConnections() << " open";
}

// A request the authentication refuses never reaches its route, so it is answered at once even
// when the route reads the store and every load thread is busy.
TEST(LoadTest, RefusedRequestsDoNotWaitForTheLoadThreads) {
  Quiet quiet;
  auto handler = std::make_shared<EndlessHandler>();
  ServerLimits limits;
  limits.loadThreads = 1;
  WebSecurity security;
  security.auth = std::make_shared<BasicAuth>(
      std::map<std::string, std::string>{{"alice", BcryptHash("pw", "$2b$", 4)}});
  TestServer server(handler, limits, security);
  auto busy = std::make_unique<RawConnection>(server.Port(), std::chrono::seconds(10));
  ASSERT_TRUE(busy->Send("GET /v1/entries HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                         BasicAuthorization("alice", "pw") + "\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return handler->gate->WaitingCount() == 1; }));

  EXPECT_EQ(Get(server.Port(), "/v1/entries").status, 401u);
  EXPECT_EQ(
      Get(server.Port(), "/v1/entries", {{"Authorization", BasicAuthorization("alice", "no")}})
          .status,
      401u);
  EXPECT_EQ(handler->open->load(), 1) << "only the accepted request opened the store";
  // The endless load ends when its client has gone.
  busy.reset();
  handler->gate->Open();
  EXPECT_TRUE(eventually([&] { return handler->open->load() == 0; }));
}

// A client that sends more before it goes (a pipelined request, a TLS closing alert) leaves
// bytes nobody reads while its load runs; its going must still end the load.
TEST(LoadTest, AClientThatSentMoreBeforeGoingEndsItsLoad) {
  Quiet quiet;
  const std::string request = "GET /v1/entries HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    SCOPED_TRACE("plain, a pipelined request");
    auto handler = std::make_shared<EndlessHandler>();
    TestServer server(handler);
    {
      RawConnection client(server.Port(), std::chrono::seconds(10));
      ASSERT_TRUE(client.Send(request));
      ASSERT_TRUE(eventually([&] { return handler->gate->WaitingCount() == 1; }));
      ASSERT_TRUE(client.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    handler->gate->Open();
    EXPECT_TRUE(eventually([&] { return handler->open->load() == 0; }));
    EXPECT_TRUE(eventually([&] { return server.Server().ActiveConnections() == 0; }));
  }
  {
    SCOPED_TRACE("TLS, a closing alert");
    auto handler = std::make_shared<EndlessHandler>();
    TlsLoadServer tls(handler);
    ASSERT_TRUE(tls.server);
    // TLS 1.2: no session ticket arrives after the handshake, so the client has nothing unread
    // and its close ends the stream behind the alert (with one unread, the close would be a
    // reset instead).
    TlsClientOptions tls12 = tls.client;
    tls12.maxVersion = TLS1_2_VERSION;
    {
      AbandonedTlsRequest client(tls.server->Port(), request, tls12);
      ASSERT_TRUE(client.Ok());
      ASSERT_TRUE(eventually([&] { return handler->gate->WaitingCount() == 1; }));
      client.SendClosingAlert();
    }
    handler->gate->Open();
    EXPECT_TRUE(eventually([&] { return handler->open->load() == 0; }));
    EXPECT_TRUE(eventually([&] { return tls.server->ActiveConnections() == 0; }));
  }
}

TEST(LoadTest, ALargeAnswerIsSpooledAndSentWithItsLength) {
  Quiet quiet;
  auto handler = std::make_shared<FakeEntryHandler>();
  // About 7 MB of JSON: more than the spool keeps in memory.
  auto four = FourEntries();
  for (int i = 0; i < 24000; ++i) {
    common::Entry e = four[static_cast<std::size_t>(i % 4)];
    e.HoursSinceStart = i;
    handler->entries.push_back(std::move(e));
  }
  std::vector<int> all(handler->entries.size()), errors;
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    all[static_cast<std::size_t>(i)] = i;
    if (i % 2 == 1) errors.push_back(i);
  }
  TestServer server(handler);
  HttpResult r = Get(server.Port(), "/v1/entries");
  ASSERT_EQ(r.status, 200u);
  EXPECT_GT(r.body.size(), common::Spool::kDefaultMemoryLimit);
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, EntriesBody(handler->entries, all));
  EXPECT_EQ(Get(server.Port(), "/v1/entries?key=level&val=error").body,
            EntriesBody(handler->entries, errors));
  EXPECT_TRUE(eventually([&] { return handler->openStreams->load() == 0; }));
}

// A connection from `source` (a loopback address) that sends half a request header and waits.
int HalfOpen(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const char half[] = "GET /v1/ping HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, half, sizeof half - 1, MSG_NOSIGNAL) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SlowClients, OneAddressCannotTakeTheWholeServer) {
  common::testing::LogCapture log(log::Level::kWarning);
  TestServer server(std::make_shared<FakeEntryHandler>());  // the shipped limits
  std::vector<int> slow;
  for (int i = 0; i < 1000; ++i) {
    int fd = HalfOpen("127.0.0.2", server.Port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    slow.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] {
    return !log.Matching("warning", "Connection refused").empty() &&
           server.Server().ActiveConnections() == ServerLimits{}.maxConnectionsPerClient;
  }));
  // Another client still gets in.
  HttpResult r = Get(server.Port(), "/v1/ping");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ping");
  // One warning with a count, not one per refused connection.
  auto warnings = log.Matching("warning", "Connection refused");
  ASSERT_EQ(warnings.size(), 1u);
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(eventually([&] { return server.Server().ActiveConnections() == 0; }));
}

// Handshakes in progress are bounded: past the bound the oldest unfinished one is closed, never
// a connection whose handshake is done nor a plain one. The peak of open connections is what
// the server looks at before giving memory back.
TEST(ConnectionTableTest, HandshakesInProgressAreBoundedOldestFirst) {
  Quiet quiet;
  ServerLimits limits;
  limits.maxHandshakes = 2;
  ConnectionTable table(limits, std::make_shared<std::atomic<std::size_t>>(0));
  struct Recorder : Evictable {
    void Evict() override { evicted = true; }
    bool evicted = false;
  };
  std::vector<std::shared_ptr<Recorder>> sessions;
  auto admit = [&](const char* address, bool handshake) {
    auto id = table.Admit(address, handshake);
    EXPECT_TRUE(id) << address;
    sessions.push_back(std::make_shared<Recorder>());
    if (id) table.Attach(*id, sessions.back());
    return id.value_or(0);
  };
  auto evicted = [&] {
    std::vector<bool> e;
    for (const auto& s : sessions) e.push_back(s->evicted);
    return e;
  };
  const auto done = admit("192.0.2.1", true);
  table.HandshakeDone(done);
  admit("192.0.2.2", true);
  const auto third = admit("192.0.2.3", true);
  EXPECT_EQ(evicted(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(table.Handshaking(), 2u);
  admit("192.0.2.4", true);  // the bound reached: the oldest unfinished handshake goes
  EXPECT_EQ(evicted(), (std::vector<bool>{false, true, false, false}));
  admit("192.0.2.5", false);  // plain HTTP takes no handshake's room
  EXPECT_EQ(evicted(), (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(table.Handshaking(), 2u);
  table.Release(third);
  EXPECT_EQ(table.Handshaking(), 1u);
  EXPECT_EQ(table.TakePeak(), 4u);  // 1, 2, 3, the fourth after the second's eviction, 5
  EXPECT_EQ(table.TakePeak(), 3u);  // since the last look: those open now
}

// An IPv6 host is given a whole /64 network: its addresses share one client's connections, as
// they share one client's password checks.
TEST(ConnectionTableTest, AnIPv6NetworkCountsAsOneClient) {
  Quiet quiet;
  ServerLimits limits;
  limits.maxConnections = 100;
  limits.maxConnectionsPerClient = 2;
  ConnectionTable table(limits, std::make_shared<std::atomic<std::size_t>>(0));
  struct Case {
    const char* address;
    bool admitted;
  } cases[] = {
      {"2001:db8::1", true},
      {"2001:db8::2", true},
      {"2001:db8::ffff:1:2:3", false},  // the same /64, which holds its two already
      {"2001:db8:0:1::1", true},        // the next /64
      {"192.0.2.1", true},
      {"192.0.2.1", true},
      {"192.0.2.1", false},
      {"192.0.2.2", true},  // IPv4 addresses count one by one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.Admit(c.address).has_value(), c.admitted) << c.address;
  }
}

TEST(IntervalCounter, ReportsTheFirstEventThenAtMostOncePerIntervalWithTheCount) {
  using std::chrono::milliseconds;
  IntervalCounter counter(std::chrono::seconds(10));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Step {
    int atMs;
    std::optional<std::uint64_t> report;
  } steps[] = {
      {0, 1},                  // the first is reported at once
      {1, std::nullopt},       // held back...
      {9'999, std::nullopt},   // ...until the interval has passed
      {10'000, 3},             // then reported with the two held back
      {10'001, std::nullopt},  // a new interval starts at the report
      {60'000, 2},             // a quiet spell: the next one is reported at once
      {60'000, std::nullopt},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(counter.Count(t0 + milliseconds(s.atMs)), s.report) << "at " << s.atMs << " ms";
  }
}

}  // namespace
}  // namespace vek::server::testing
