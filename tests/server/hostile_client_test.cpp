// The server against clients that mean harm: password floods from one address and unknown users
// from many, HEAD and pipelined requests, absolute-form targets, a full connection table; and
// the socket options of accepted connections.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

#include "common/spool.h"
#include "log/logger.h"
#include "server/basic_auth.h"
#include "server/fake_entries.h"
#include "server/http_client.h"
#include "server/log_capture.h"
#include "server/secure_fixture.h"
#include "server/tls_client.h"

namespace vek::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "right-horse-battery";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& authorization = {}, bool close = false) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
  if (close) r += "Connection: close\r\n";
  return r + "\r\n";
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = CapturePlainLog();
    handler_->entries = FourEntries();
  }
  void TearDown() override { log::Default().Reset(); }

  WebSecurity withAuth(BasicAuth::Verifier verify = BcryptMatches) const {
    WebSecurity security;
    security.auth = std::make_shared<BasicAuth>(std::map<std::string, std::string>{{kUser, hash_}},
                                                std::move(verify));
    return security;
  }

  std::shared_ptr<FakeEntryHandler> handler_ = std::make_shared<FakeEntryHandler>();
  std::shared_ptr<CaptureWriter> capture_;
  std::string hash_ = BcryptHash(kPassword, "$2b$", 8);
  std::string right_ = BasicAuthorization(kUser, kPassword);
};

// Sends `r` on `c` and returns the status of the answer (0 when none came).
unsigned ask(RawConnection& c, const std::string& r) {
  if (!c.Send(r)) return 0;
  auto raw = c.ReadResponse();
  return raw ? ParseResponse(*raw).status : 0;
}

TEST_F(HostileClients, TheRightPasswordIsServedThroughAPasswordFlood) {
  TestServer server(handler_, {}, withAuth());
  ASSERT_EQ(Get(server.Port(), "/v1/ping", {{"Authorization", right_}}).status, 200u);

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<unsigned, int> attackers;  // status -> answers
  auto attack = [&](std::string source, std::function<std::string()> credential) {
    std::map<unsigned, int> seen;
    while (!stop) {
      RawConnection c(server.Port(), 10s, source);
      while (!stop && c.Connected()) {
        const unsigned status = ask(c, request("GET", "/metrics", credential()));
        ++seen[status];
        if (status == 0) break;
      }
    }
    std::lock_guard lock(mutex);
    for (auto [status, n] : seen) attackers[status] += n;
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back(attack, "127.0.0.1", [] { return BasicAuthorization(kUser, "guess"); });
    }
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back(attack, "127.0.0." + std::to_string(2 + i), [i] {
        static thread_local std::mt19937 rng(static_cast<unsigned>(i));
        return BasicAuthorization("user" + std::to_string(rng()), "guess");
      });
    }
    // The scraper, from the attackers' own address, on one kept-alive connection.
    RawConnection scraper(server.Port(), 10s);
    std::map<std::string, int> failures;
    std::vector<double> latencies;
    for (int i = 0; i < 30; ++i) {
      for (const char* target : {"/metrics", "/v1/ping", "/v1/entries"}) {
        auto start = std::chrono::steady_clock::now();
        const unsigned status = ask(scraper, request("GET", target, right_));
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (status != 200) ++failures[std::string(target) + " " + std::to_string(status)];
      }
    }
    stop = true;
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    std::sort(latencies.begin(), latencies.end());
    RecordProperty("scrape_p50_ms", std::to_string(latencies[latencies.size() / 2]));
    RecordProperty("scrape_max_ms", std::to_string(latencies.back()));
  }
  // Every attacker was refused, and some were refused without a check.
  std::lock_guard lock(mutex);
  for (auto [status, n] : attackers) {
    EXPECT_TRUE(status == 401 || status == 429) << status << " x" << n;
  }
  EXPECT_GT(attackers[429], 0);
  EXPECT_GT(attackers[401], 0);
}

TEST_F(HostileClients, NoRequestThreadWaitsForAPasswordCheck) {
  std::mutex mutex;
  std::condition_variable cv;
  bool checking = false, release = false;
  auto verify = [&](std::string_view password, const std::string& hash) {
    if (password == "slow") {
      std::unique_lock lock(mutex);
      checking = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return BcryptMatches(password, hash);
  };
  ServerLimits limits;
  limits.threads = 1;
  TestServer server(handler_, limits, withAuth(verify));
  ASSERT_EQ(Get(server.Port(), "/v1/ping", {{"Authorization", right_}}).status, 200u);

  RawConnection slow(server.Port(), 10s);
  ASSERT_TRUE(slow.Send(request("GET", "/v1/ping", BasicAuthorization(kUser, "slow"))));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return checking; }));
  }
  // The only request thread is free: a remembered password and a request without one are
  // answered while the check runs.
  RawConnection other(server.Port(), 3s);
  EXPECT_EQ(ask(other, request("GET", "/v1/ping", right_)), 200u);
  EXPECT_EQ(ask(other, request("GET", "/v1/ping")), 401u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  auto answer = slow.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(ParseResponse(*answer).status, 401u);
}

// Users whose hashes differ in cost: a wrong password of the cheap one is answered no sooner
// than an unknown user's, whose check costs the dearest hash. The dear check spins 300 ms here,
// far above the cheap one's, so the answer's time shows whether it was held back.
constexpr std::chrono::milliseconds kDear{300};

TEST_F(HostileClients, AWrongPasswordOfACheapUserIsAnsweredNoSoonerThanAnUnknownUser) {
  using Clock = std::chrono::steady_clock;
  const std::string cheap = BcryptHash("cheap-pw", "$2b$", 4);
  auto verify = [this](std::string_view password, const std::string& hash) {
    if (hash == hash_) {
      const auto until = Clock::now() + kDear;
      while (Clock::now() < until) {
      }
    }
    return BcryptMatches(password, hash);
  };
  WebSecurity security;
  security.auth = std::make_shared<BasicAuth>(
      std::map<std::string, std::string>{{kUser, hash_}, {"cheap", cheap}}, verify);
  TestServer server(handler_, {}, security);
  RawConnection c(server.Port(), 10s);
  auto timed = [&](const std::string& user, const std::string& password) {
    const auto start = Clock::now();
    const unsigned status = ask(c, request("GET", "/v1/ping", BasicAuthorization(user, password)));
    return std::pair{status, Clock::now() - start};
  };
  EXPECT_EQ(timed("nobody", "x").first, 401u);
  for (int i = 0; i < 2; ++i) {
    auto [status, took] = timed("cheap", "wrong");
    EXPECT_EQ(status, 401u);
    EXPECT_GE(took, kDear) << "refusal " << i;
  }
  EXPECT_EQ(timed("cheap", "cheap-pw").first, 200u);
}

TEST_F(HostileClients, AnAddressOutOfTokensGets429AndIsLoggedOnce) {
  ServerLimits limits;
  limits.checks.failureBurst = 3;
  limits.checks.failureRefill = 60s;
  TestServer server(handler_, limits, withAuth());
  ASSERT_EQ(Get(server.Port(), "/v1/ping", {{"Authorization", right_}}).status, 200u);

  // An escape sequence and a NUL in the user name: they reach the log as escapes.
  const std::string evil = BasicAuthorization(std::string("\x1b[31mroot\x00x", 11), "guess");
  std::vector<unsigned> statuses;
  HttpResult throttled;
  for (int i = 0; i < 20; ++i) {
    HttpResult r = Get(server.Port(), "/v1/health", {{"Authorization", evil}});
    statuses.push_back(r.status);
    if (r.status == 429) throttled = r;
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401u), 3)
      << ::testing::PrintToString(statuses);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429u), 17);
  EXPECT_EQ(throttled.body, R"({"error":"Too Many Requests"})");
  const int retry = std::stoi(throttled.Header("retry-after"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // A remembered password from the same address is still served.
  EXPECT_EQ(Get(server.Port(), "/v1/ping", {{"Authorization", right_}}).status, 200u);

  const std::string log = capture_->Text();
  EXPECT_EQ(occurrences(log, "Authentication failed"), 1u) << log;
  EXPECT_NE(log.find(R"(Authentication failed for user "\x1b[31mroot\x00x" from 127.0.0.1)"),
            std::string::npos)
      << log;
  EXPECT_EQ(occurrences(log, "Too many failed authentications from 127.0.0.1"), 1u) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  // Refused requests are reported once per status and interval; accepted ones line by line.
  EXPECT_EQ(occurrences(log, "API Request - status=401"), 1u) << log;
  EXPECT_EQ(occurrences(log, "API Request - status=429"), 1u) << log;
  EXPECT_EQ(occurrences(log, "API Request - status=200"), 2u) << log;
}

// A client without valid credentials cannot flood the log: thousands of refused requests with
// 8 KB targets add a line per status and interval, the target cut short and escaped. Accepted
// requests keep their request line, and what a client puts in a query value reaches error lines
// escaped.
TEST_F(HostileClients, RefusedRequestsCannotFloodTheLog) {
  ServerLimits limits;
  limits.checks.failureBurst = 5;
  limits.checks.failureRefill = 60s;
  TestServer server(handler_, limits, withAuth());
  ASSERT_EQ(Get(server.Port(), "/v1/ping", {{"Authorization", right_}}).status, 200u);
  const std::size_t before = capture_->Text().size();

  // Control characters and bytes that are not UTF-8 in the target (as sent, undecoded), which
  // is as long as the header limit allows.
  const std::string target = "/v1/\xc2\x9b\xe2\x80\xa8\xff" + std::string(7 * 1024, 'a');
  std::map<unsigned, int> statuses;
  std::optional<RawConnection> c;
  c.emplace(server.Port(), 10s);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    const std::string credential = i % 2 == 0 ? "" : BasicAuthorization(kUser, "guess");
    const unsigned status = ask(*c, request("GET", target, credential));
    ++statuses[status];
    if (status == 0) c.emplace(server.Port(), 10s);
  }
  EXPECT_EQ(statuses[401] + statuses[429], 2000) << ::testing::PrintToString(statuses);
  EXPECT_GT(statuses[429], 0);
  // One line per status and 10 s: a slow machine may start a second interval.
  const std::size_t intervals =
      1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / 10s);
  const std::string log = capture_->Text().substr(before);
  EXPECT_LT(log.size(), 4096u * intervals) << log;
  for (const char* line : {"API Request - status=401", "API Request - status=429"}) {
    EXPECT_GE(occurrences(log, line), 1u) << line << "\n" << log;
    EXPECT_LE(occurrences(log, line), intervals) << line << "\n" << log;
  }
  EXPECT_NE(log.find("uri=/v1/\\u009b\\u2028\\xffaaaa"), std::string::npos) << log;
  EXPECT_NE(log.find("aaa... latency="), std::string::npos) << log;
  for (const char* raw : {"\xc2\x9b", "\xe2\x80\xa8", "\xff"}) {
    EXPECT_EQ(log.find(raw), std::string::npos) << log;
  }

  // An authenticated client's query value with an escape sequence, DEL and NUL.
  HttpResult bad = Get(server.Port(), "/v1/entries/range/time?start=%1b%5b2K%7f%00x",
                       {{"Authorization", right_}});
  EXPECT_EQ(bad.status, 400u);
  HttpResult ok =
      Get(server.Port(), "/v1/ping?" + std::string(300, 'b'), {{"Authorization", right_}});
  EXPECT_EQ(ok.status, 200u);
  const std::string after = capture_->Text();
  EXPECT_NE(after.find(R"(Invalid value for start time "\x1b[2K\x7f\x00x")"), std::string::npos)
      << after;
  EXPECT_EQ(after.find('\x1b'), std::string::npos);
  EXPECT_EQ(after.find('\x7f'), std::string::npos);
  EXPECT_NE(after.find("uri=/v1/ping?" + std::string(300, 'b') + " latency="), std::string::npos);
}

TEST_F(HostileClients, HeadAnswersCarryNoBodyAndKeepPipelinedRequestsInStep) {
  TestServer open(handler_);
  TestServer secured(handler_, {}, withAuth());
  ASSERT_EQ(Get(secured.Port(), "/v1/ping", {{"Authorization", right_}}).status, 200u);
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string head;  // the HEAD request
    unsigned status;
    std::string length;  // the Content-Length GET gets
  } cases[] = {
      {"ping", open.Port(), request("HEAD", "/v1/ping"), 200, "4"},
      {"entries", open.Port(), request("HEAD", "/v1/entries?key=level&val=error"), 200, ""},
      {"no route", open.Port(), request("HEAD", "/v1/missing"), 404, "18"},
      {"bad request", open.Port(), request("HEAD", "/v1/entries?val=x"), 400, ""},
      {"no credential", secured.Port(), request("HEAD", "/v1/ping"), 401, "24"},
      {"credential", secured.Port(), request("HEAD", "/v1/health", right_), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string credential = c.port == secured.Port() ? right_ : "";
    RawConnection conn(c.port, 10s);
    // The HEAD and a GET behind it, in one write.
    ASSERT_TRUE(conn.Send(c.head + request("GET", "/v1/ping", credential, true)));
    bool closed = false;
    const std::string raw = conn.ReadAll(closed);
    const auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    HttpResult head = ParseResponse(raw.substr(0, end + 4));
    EXPECT_EQ(head.status, c.status);
    if (!c.length.empty()) {
      EXPECT_EQ(head.Header("content-length"), c.length);
    }
    // The next bytes are the GET's answer, nothing of a body before it.
    const std::string rest = raw.substr(end + 4);
    ASSERT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_EQ(ParseResponse(rest).body, "ping");
    EXPECT_EQ(occurrences(raw, "HTTP/1.1 "), 2u);
  }
  EXPECT_NE(capture_->Text().find("method=HEAD uri=/v1/ping"), std::string::npos);
}

// A transfer coding other than plain chunked is refused with 400 and the connection closed:
// never answered as if there were no body, and no part of the body is read as a request.
TEST_F(HostileClients, TransferCodingsOtherThanChunkedAreRefused) {
  TestServer server(handler_);
  const std::string smuggled = request("GET", "/v1/ping");
  struct Case {
    const char* codings;  // the Transfer-Encoding lines
    unsigned status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: Chunked\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    RawConnection conn(server.Port(), 10s);
    // The body: the chunked form of a request that must never be served on its own.
    const std::string body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
    ASSERT_TRUE(conn.Send("GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(c.codings) +
                          "\r\n" + body + request("GET", "/v1/ping", "", true)));
    bool closed = false;
    const std::string raw = conn.ReadAll(closed);
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << raw;
    if (c.status == 400) {
      EXPECT_EQ(occurrences(raw, "HTTP/1.1 "), 1u) << raw;
      EXPECT_TRUE(closed);
    } else {
      EXPECT_EQ(occurrences(raw, "HTTP/1.1 200 OK"), 2u) << raw;
    }
  }
}

TEST_F(HostileClients, AbsoluteFormTargetsAreServed) {
  TestServer server(handler_);
  HttpResult ping =
      Get(server.Port(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/v1/ping");
  EXPECT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.body, "ping");
  HttpResult range = Get(server.Port(), "HTTP://localhost/v1/entries/range/index?start=1&end=2");
  EXPECT_EQ(range.status, 200u);
  EXPECT_NE(range.body.find(R"("count":2)"), std::string::npos) << range.body;
  // The request line is logged as it came.
  EXPECT_NE(capture_->Text().find("uri=http://127.0.0.1:"), std::string::npos);
}

// Raises the soft limit of open files to `want`; false when the hard limit is lower.
bool raiseOpenFiles(rlim_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Clients that ask for a large answer and never read it cannot hold the table: once an answer
// has made no progress for a few seconds its connection counts as idle, and a full table closes
// it to admit a new client.
TEST_F(HostileClients, AnAnswerNobodyReadsDoesNotHoldItsSlot) {
  // About 30 MB of entries: more than the sockets' buffers on both sides take.
  std::vector<common::Entry> many;
  const auto four = FourEntries();
  for (int i = 0; i < 100'000; ++i) many.push_back(four[static_cast<std::size_t>(i % 4)]);
  handler_->entries = std::move(many);
  ServerLimits limits;
  limits.maxConnections = 3;
  TestServer server(handler_, limits);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(
        std::make_unique<RawConnection>(server.Port(), 60s, "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(stalled.back()->Send(request("GET", "/v1/entries")));
  }
  // Every answer has begun (none of the three waits for its request any more, which would
  // make it idle already).
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(stalled.begin(), stalled.end(),
                           [](const auto& c) { return c->Readable(); });
      },
      30s));
  // A new client is admitted once a stalled answer counts as idle.
  unsigned status = 0;
  EXPECT_TRUE(eventually(
      [&] {
        RawConnection c(server.Port(), 2s, "127.0.0.9");
        status = ask(c, request("GET", "/v1/ping", "", true));
        return status == 200;
      },
      30s))
      << status;
  EXPECT_NE(capture_->Text().find("idle connection(s) closed to admit new ones"),
            std::string::npos);
  // The answers still held give their room back as their clients go, not when they would have
  // been written.
  EXPECT_GT(common::AnswerSpoolBudget().Used(), 0u);
  stalled.clear();
  EXPECT_TRUE(eventually([] { return common::AnswerSpoolBudget().Used() == 0; }))
      << common::AnswerSpoolBudget().Used();
}

TEST_F(HostileClients, AFullTableMakesRoomByClosingTheLongestIdle) {
  // 4,352 client sockets and the server's 4,096 in one process.
  if (!raiseOpenFiles(9500)) GTEST_SKIP() << "the open file limit cannot be raised to 9500";
  ServerLimits limits;
  limits.readTimeout = 300s;  // idle connections stay until the table needs their slots
  TestServer server(handler_, limits);
  constexpr int kAddresses = 17;
  constexpr int kPerAddress = 256;  // each address within its share
  std::vector<int> fds;
  for (int i = 0; i < kAddresses * kPerAddress; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << "socket " << i << ": errno " << errno;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<unsigned>(i / kPerAddress));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errno;
    fds.push_back(fd);
  }
  auto closedByServer = [&] {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN | POLLRDHUP, 0});
    ::poll(p.data(), p.size(), 0);
    std::vector<bool> closed;
    for (const auto& q : p) closed.push_back(q.revents != 0);
    return closed;
  };
  auto count = [](const std::vector<bool>& v) { return std::count(v.begin(), v.end(), true); };
  ASSERT_TRUE(eventually(
      [&] { return server.Server().ActiveConnections() == 4096 && count(closedByServer()) == 256; },
      60s))
      << server.Server().ActiveConnections() << " open, " << count(closedByServer()) << " closed";

  HttpResult ping = Get(server.Port(), "/v1/ping");
  EXPECT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.body, "ping");
  // The longest idle went first: the newest connection is still open.
  auto closed = closedByServer();
  EXPECT_FALSE(closed.back());
  EXPECT_TRUE(closed.front());
  for (int fd : fds) ::close(fd);
  EXPECT_NE(capture_->Text().find("idle connection(s) closed to admit new ones"),
            std::string::npos);
}

// The server's end of every accepted connection to `port` in this process, with whether it has
// TCP_NODELAY set.
std::vector<bool> acceptedNoDelay(std::uint16_t port) {
  std::vector<bool> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    std::uint16_t localPort = 0;
    if (local.ss_family == AF_INET) {
      localPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    } else if (local.ss_family == AF_INET6) {
      localPort = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    int listening = 0;
    socklen_t length = sizeof listening;
    if (localPort != port ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening) {
      continue;
    }
    int noDelay = 0;
    length = sizeof noDelay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    out.push_back(noDelay != 0);
  }
  ::closedir(dir);
  return out;
}

TEST_F(HostileClients, AcceptedConnectionsSendSmallAnswersAtOnce) {
  TestServer plain(handler_);
  RawConnection c(plain.Port(), 10s);
  EXPECT_EQ(ask(c, request("GET", "/v1/ping")), 200u);
  auto plainFlags = acceptedNoDelay(plain.Port());
  ASSERT_EQ(plainFlags.size(), 1u);
  EXPECT_TRUE(plainFlags[0]) << "plain HTTP";

  ScratchFiles files;
  TlsFiles tls(files);
  auto web = files.Write("web.yml",
                         "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n");
  auto security = LoadWebSecurity(web.string());
  ASSERT_TRUE(security) << security.error();
  TestServer secured(handler_, {}, *security);
  AbandonedTlsRequest held(secured.Port(), request("GET", "/v1/ping"), {.caPem = tls.ca.CertPem()});
  ASSERT_TRUE(held.Ok());
  std::vector<bool> tlsFlags;
  ASSERT_TRUE(eventually([&] {
    tlsFlags = acceptedNoDelay(secured.Port());
    return !tlsFlags.empty();
  }));
  EXPECT_TRUE(tlsFlags[0]) << "TLS";
}

}  // namespace
}  // namespace vek::server::testing
