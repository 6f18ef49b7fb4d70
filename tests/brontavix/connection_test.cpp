// Connection and info exchange over loopback TCP against a scripted raw server.
#include "brontavix/connection.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>

#include "brontavix/buffer_pool.h"
#include "brontavix/connection_internal.h"
#include "brontavix/info.h"
#include "error_of.h"
#include "fake_node.h"
#include "raw_server.h"

namespace brontavix {
namespace {

using testing_util::ErrorOf;

using namespace std::chrono_literals;
using testing_util::FakeNode;
using testing_util::Header;
using testing_util::RawServer;
using testing_util::ReadExact;
using testing_util::ReadMessage;
using testing_util::WaitForClose;
using testing_util::WriteAll;

// A failed dial is only recorded here with a non-fatal EXPECT and comes back as null, so each test
// must follow the call with ASSERT_TRUE(conn) before it uses the pointer.
std::unique_ptr<Connection> dial(const RawServer& server) {
  auto c = detail::newConnection(server.Address(), 2s);
  EXPECT_TRUE(c) << c.error()->Error();
  return c ? std::move(*c) : nullptr;
}

// The chain of result codes from the outermost error inwards.
std::vector<ResultCode> codes(const Error& e) {
  std::vector<ResultCode> out;
  // Links that are not a BrontavixError are skipped rather than ending the walk. A NETWORK_ERROR
  // around a plain "EOF" cause therefore gives {NETWORK_ERROR}, with no entry for the EOF.
  for (CausePtr c = e; c; c = c->Unwrap()) {
    if (auto* be = dynamic_cast<const BrontavixError*>(c.get())) out.push_back(be->resultCode());
  }
  return out;
}

TEST(ErrToBrontavixErrTest, Conversions) {
  struct Case {
    const char* name;
    CausePtr in;
    std::vector<ResultCode> want;
  };
  // The plain cause marked as a timeout turns the outer code into TIMEOUT, while an unmarked one
  // gives NETWORK_ERROR. Plain causes have no code of their own, so only the library cause adds a
  // second entry.
  const Case cases[] = {
      {"Timeout", PlainError::New("read tcp x: i/o timeout", true), {ResultCode::TIMEOUT}},
      {"Other",
       PlainError::New("read tcp x: connection reset by peer"),
       {ResultCode::NETWORK_ERROR}},
      // A library error is not a network error, also when it is a TIMEOUT.
      {"LibraryTimeout",
       newError(ResultCode::TIMEOUT),
       {ResultCode::NETWORK_ERROR, ResultCode::TIMEOUT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null connection is allowed here and leaves the error without a node, which the last check
    // of the loop confirms.
    Error e = errToBrontavixErr(nullptr, c.in);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(codes(e), c.want);
    // This compares pointers: the wrapped cause has to be the very object passed in, not a copy
    // with the same text.
    EXPECT_EQ(e->Unwrap(), c.in);
    EXPECT_EQ(e->node(), nullptr);
  }
}

TEST(ErrToBrontavixErrTest, RecordsTheConnectionsNode) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  auto node = std::make_shared<FakeNode>();
  conn->setNode(node);
  Error e = errToBrontavixErr(conn.get(), PlainError::New("x"));
  EXPECT_EQ(e->node(), node);
  EXPECT_NE(e->Error().find("Node: FAKE 127.0.0.1:0: "), std::string::npos) << e->Error();
}

TEST(ConnectionTest, InfoRequestOneAndSeveralNames) {
  // The server's handler fills `requests` while the test body is running, so both sides take this
  // lock.
  std::mutex mu;
  std::vector<std::string> requests;
  RawServer server([&](int fd, const std::atomic<bool>&) {
    for (;;) {
      std::string req = ReadMessage(fd);
      // A complete message has at least its 8-byte header. Anything shorter means the client has
      // gone, and returning ends the handler.
      if (req.size() < 8) return;
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      // The answer depends on the body after the 8-byte header. Each entry is a name, a tab, a
      // value and a line feed, which RequestInfo() turns into one map entry.
      std::string body = req.substr(8) == "build\n" ? "build\t7.0.0.1\n"
                                                    : "build\t7.0.0.1\nnamespaces\ttest;bar\n";
      WriteAll(fd, Header(1, body.size()) + body);
    }
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  // The first argument is one point in time shared by the three requests below, the second a limit
  // for the socket that is counted anew from the moment a socket deadline is computed.
  conn->SetTimeout(Connection::Clock::now() + 5s, 1s);
  auto one = conn->RequestInfo({"build"});
  ASSERT_TRUE(one) << one.error()->Error();
  EXPECT_EQ(*one, (InfoMap{{"build", "7.0.0.1"}}));
  auto two = conn->RequestInfo({"build", "namespaces"});
  ASSERT_TRUE(two) << two.error()->Error();
  EXPECT_EQ(*two, (InfoMap{{"build", "7.0.0.1"}, {"namespaces", "test;bar"}}));
  std::vector<std::string> names = {"build", "namespaces"};
  // Passing a vector instead of a braced list has to put the same bytes on the wire, which the
  // comparison of requests[2] with requests[1] checks at the end.
  auto three = conn->RequestInfo(names);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->at("namespaces"), "test;bar");
  conn->Close();
  std::lock_guard lock(mu);
  // The handler stores a request before it answers it, so once three answers have arrived all
  // three requests are in the vector.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], Header(1, 6) + "build\n");
  // The header announces the body length without itself: "build\n" is 6 bytes and "namespaces\n"
  // is 11, hence 17.
  EXPECT_EQ(requests[1], Header(1, 17) + "build\nnamespaces\n");
  EXPECT_EQ(requests[2], requests[1]);
}

TEST(ConnectionTest, RequestLargerThanTheScratchBuffer) {
  // The name alone is 100 bytes longer than the connection's scratch buffer, so the request cannot
  // be built inside it.
  const std::string name(DefaultBufferSize + 100, 'n');
  std::promise<std::string> seen;
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    // A promise takes a value only once, so this handler reads exactly one message and does not
    // loop.
    seen.set_value(ReadMessage(fd));
    WriteAll(fd, Header(1, 0));
    WaitForClose(fd, stopping);
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  conn->SetTimeout(Connection::Clock::now() + 5s, 5s);
  auto info = conn->RequestInfo({" " + name + " "});
  ASSERT_TRUE(info) << info.error()->Error();
  // An empty body is not an empty map: parsing it yields a single entry with an empty name and an
  // empty value.
  EXPECT_EQ(*info, (InfoMap{{"", ""}})) << "an empty answer body";
  auto future = seen.get_future();
  // Waiting with a limit makes a request that never arrived fail the test, where a bare get()
  // would hang it.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // The two spaces around the name are trimmed and a line feed is added, so the body is one byte
  // longer than the name.
  EXPECT_EQ(future.get(), Header(1, name.size() + 1) + name + "\n");
}

TEST(ConnectionTest, AnnouncedLengthLimit) {
  struct Case {
    std::uint64_t length;
    bool ok;
  };
  // The two lengths sit on either side of the limit: 1048576 (1024 * 1024) is the largest accepted
  // and one byte more is refused.
  for (const Case c : {Case{1048576, true}, Case{1048577, false}}) {
    SCOPED_TRACE(c.length);
    RawServer server([&](int fd, const std::atomic<bool>& stopping) {
      ReadMessage(fd);
      // The oversized answer sends no body at all: a client that tried to read one would time
      // out instead of refusing the header.
      WriteAll(fd, Header(1, c.length));
      // The ending "\tv\n" takes 3 bytes, so 1048573 times 'x' plus 3 makes a body of exactly the
      // announced 1048576 bytes.
      if (c.ok) WriteAll(fd, std::string(c.length - 3, 'x') + "\tv\n");
      WaitForClose(fd, stopping);
    });
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    conn->SetTimeout(Connection::Clock::now() + 20s, 10s);
    auto info = Info::newInfo(*conn, {"big"});
    if (c.ok) {
      ASSERT_TRUE(info) << info.error()->Error();
      EXPECT_EQ(info->msg.Data.size(), 1048576u);
      // However long the name is, the body holds a single tab-separated line and so parses into
      // one entry.
      EXPECT_EQ(info->parseMultiResponse().size(), 1u);
    } else {
      ASSERT_FALSE(info);
      // Only the outer error has a result code. The cause that explains the refused size has none,
      // so codes() lists COMMON_ERROR alone.
      EXPECT_EQ(codes(info.error()), std::vector<ResultCode>{ResultCode::COMMON_ERROR});
      ASSERT_NE(info.error()->Unwrap(), nullptr);
      EXPECT_EQ(info.error()->Unwrap()->Error(),
                "Requested new buffer size is invalid. Requested: 1048577, allowed: 0..1048576");
    }
  }
}

TEST(ConnectionTest, PeerClosingMidMessage) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // The server stops at three different points: after 10 of 100 announced body bytes, after 5 of
  // the 8 header bytes, and before any answer at all. The client must report all three in the same
  // way.
  const Case cases[] = {
      {"InBody", Header(1, 100) + std::string(10, 'x')},
      {"InHeader", Header(1, 100).substr(0, 5)},
      {"BeforeAnswer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int fd, const std::atomic<bool>&) {
      // The request is read first so that the client's write succeeds and the failure falls into
      // its read. Returning after the partial answer ends the connection.
      ReadMessage(fd);
      WriteAll(fd, c.answer);
    });
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    auto node = std::make_shared<FakeNode>();
    conn->setNode(node);
    conn->SetTimeout(Connection::Clock::now() + 5s, 5s);
    auto info = Info::newInfo(*conn, {"statistics"});
    ASSERT_FALSE(info);
    EXPECT_EQ(codes(info.error()),
              (std::vector<ResultCode>{ResultCode::NETWORK_ERROR, ResultCode::NETWORK_ERROR}));
    EXPECT_FALSE(conn->IsConnected());
    // A broken connection counts once in each of these three counters. An ordinary Close() raises
    // only connectionsClosed, as CloseRunsOnceAndReturnsTheBuffer shows.
    EXPECT_EQ(node->connectionsFailed, 1);
    EXPECT_EQ(node->socketErrors, 1);
    EXPECT_EQ(node->connectionsClosed, 1);
    // The chain has three links: the error from info, the connection's error, and the plain cause
    // that codes() leaves out.
    EXPECT_EQ(info.error()->Unwrap()->Unwrap()->Error(), "EOF");
  }
}

TEST(ConnectionTest, DeadlineInThePastFailsWithoutTouchingTheStream) {
  std::promise<std::size_t> seen;
  RawServer server([&](int fd, const std::atomic<bool>&) {
    std::size_t received = 0;
    char buf[256];
    for (;;) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      // recv() returns 0 when the peer has closed and a negative value on an error. Either one
      // ends the count, and only then is the total handed to the test.
      if (r <= 0) break;
      received += static_cast<std::size_t>(r);
    }
    seen.set_value(received);
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  // With a socket timeout of 0 the passed deadline is the only limit in force, so the failure can
  // come from nothing else.
  conn->SetTimeout(Connection::Clock::now() - 1s, 0ns);
  auto info = Info::newInfo(*conn, {"statistics"});
  ASSERT_FALSE(info);
  // info wraps the connection's NETWORK_ERROR, which wraps the TIMEOUT of the passed deadline.
  EXPECT_EQ(codes(info.error()),
            (std::vector<ResultCode>{ResultCode::NETWORK_ERROR, ResultCode::NETWORK_ERROR,
                                     ResultCode::TIMEOUT}));
  EXPECT_TRUE(info.error()->Matches(ResultCode::TIMEOUT));
  EXPECT_FALSE(conn->IsConnected());
  // The server sees the connection end without a single byte.
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), 0u);
}

TEST(ConnectionTest, SocketTimeoutIsTimeout) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  // A default time_point means that the operation has no deadline, which leaves the 50 ms socket
  // timeout as the only limit.
  conn->SetTimeout(Connection::Clock::time_point{}, 50ms);
  std::uint8_t buf[8];
  // The clock is read before Read() computes its own deadline, so the measured time cannot come
  // out below 50 ms on a correct timeout.
  const auto start = Connection::Clock::now();
  auto r = conn->Read(buf, 8);
  ASSERT_FALSE(r);
  EXPECT_GE(Connection::Clock::now() - start, 50ms);
  EXPECT_EQ(r.error()->resultCode(), ResultCode::TIMEOUT);
  // The result code says TIMEOUT, and the cause underneath carries its own timeout flag as well.
  EXPECT_TRUE(r.error()->Unwrap()->Timeout());
  EXPECT_FALSE(conn->IsConnected());
}

TEST(ConnectionTest, ReadOfZeroBytesSucceedsAtOnce) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  conn->SetTimeout(Connection::Clock::now() - 1s, 0ns);  // even with a passed deadline
  std::uint8_t buf[1];
  // A zero-length read has to return before the deadline is looked at. Otherwise the passed
  // deadline would fail it and close the connection, as it does for a real request.
  auto r = conn->Read(buf, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(conn->IsConnected());
}

TEST(ConnectionTest, CloseRunsOnceAndReturnsTheBuffer) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  auto node = std::make_shared<FakeNode>();
  // The test keeps its own reference to the node because Close() makes the connection drop its
  // one, and the counters are read afterwards.
  conn->setNode(node);
  EXPECT_EQ(conn->dataBuffer().size(), DefaultBufferSize);
  // The default pool is shared by the whole process, so the test compares against the count just
  // before Close() and not against a fixed number.
  const std::size_t pooled = BufferPool::Default().Pooled();
  conn->Close();
  // The second call must change nothing. If it ran the clean-up again, the node would count two
  // closes and the pool would grow by two buffers instead of one.
  conn->Close();
  EXPECT_FALSE(conn->IsConnected());
  EXPECT_EQ(node->connectionsClosed, 1);
  EXPECT_EQ(node->connectionsFailed, 0);
  EXPECT_EQ(conn->node(), nullptr);
  EXPECT_TRUE(conn->dataBuffer().empty());
  EXPECT_EQ(BufferPool::Default().Pooled(), pooled + 1);
  // A closed connection refuses further I/O with an error, never a crash.
  std::uint8_t b[1] = {0};
  // The refused write is also not counted as another close on the node, which the next line
  // checks.
  EXPECT_FALSE(conn->Write(b));
  EXPECT_EQ(node->connectionsClosed, 1);
}

TEST(ConnectionTest, DialFailures) {
  int port;
  {
    RawServer gone([](int, const std::atomic<bool>&) {});
    // Only the port number outlives this block. The server is gone at the closing brace, so a dial
    // to that port is refused unless something else has taken it in the meantime.
    port = gone.Port();
  }
  auto refused = detail::newConnection("127.0.0.1:" + std::to_string(port), 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->resultCode(), ResultCode::NETWORK_ERROR);
  EXPECT_NE(refused.error()->Error().find("connection refused"), std::string::npos)
      << refused.error()->Error();

  // An address without a port is reported with the same code as a refused dial, so callers need
  // only one kind of error handling for both.
  auto noPort = detail::newConnection("127.0.0.1", 1s);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error()->resultCode(), ResultCode::NETWORK_ERROR);
}

TEST(ConnectionTest, AddressForms) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  ClientPolicy p = NewClientPolicy();
  p.Timeout = 0ns;  // 0 means the 5-second default
  auto c = Connection::NewConnection(p, NewHost("127.0.0.1", server.Port()));
  ASSERT_TRUE(c) << c.error()->Error();
  EXPECT_EQ((*c)->address(), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ((*c)->socketTimeout(), 5s);
}

TEST(ConnectionTest, NextSocketDeadline) {
  using TP = Connection::Clock::time_point;
  const TP now = TP{} + 1h;  // a fixed "now": the table does not depend on the time it runs
  struct Case {
    const char* name;
    TP deadline;
    std::chrono::nanoseconds socketTimeout;
    std::optional<TP> want;  // none: no socket deadline
    // Only the last row sets this, and its `want` is then never compared.
    bool timeout = false;    // fails with TIMEOUT instead
  };
  // The rule behind the rows: take the earlier of the deadline and now + socketTimeout, where 0
  // and TP{} mean no limit. If there is a deadline, raise the result to at least now + 1 ms. For
  // example, a deadline in 200 us with a timeout of 5 s gives 200 us, raised to 1 ms, while 1001
  // us stays as it is. A deadline equal to now still gets the 1 ms; one nanosecond earlier is a
  // TIMEOUT.
  const Case cases[] = {
      {"NoDeadlineNoTimeout", TP{}, 0ns, std::nullopt},
      {"NoDeadline", TP{}, 2s, now + 2s},
      // Without an operation deadline a short socket timeout is taken as it is.
      {"NoDeadlineShortTimeout", TP{}, 200us, now + 200us},
      {"DeadlineAlone", now + 3s, 0ns, now + 3s},
      {"DeadlineEarlier", now + 1s, 2s, now + 1s},
      {"TimeoutEarlier", now + 3s, 2s, now + 2s},
      {"DeadlineIn200us", now + 200us, 0ns, now + 1ms},
      {"DeadlineIn200usWithTimeout", now + 200us, 5s, now + 1ms},
      {"TimeoutOf200us", now + 5s, 200us, now + 1ms},
      {"DeadlineIsNow", now, 0ns, now + 1ms},
      {"ExactlyOneMillisecond", now + 1ms, 0ns, now + 1ms},
      {"JustOverOneMillisecond", now + 1001us, 0ns, now + 1001us},
      {"DeadlinePassed", now - 1ns, 5s, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes the current time as an argument and needs no connection, which is what
    // makes exact comparisons possible here.
    auto got = Connection::nextSocketDeadline(now, c.deadline, c.socketTimeout);
    if (c.timeout) {
      ASSERT_FALSE(got);
      EXPECT_EQ(codes(got.error()), std::vector<ResultCode>{ResultCode::TIMEOUT});
      EXPECT_EQ(got.error()->message(), "Timeout");
      continue;
    }
    ASSERT_TRUE(got) << got.error()->Error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConnectionTest, UpdateDeadlineKeepsAtLeastOneMillisecond) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  // The operation's deadline is far away, the socket timeout only 200 microseconds: the socket
  // deadline the write sets is still 1 ms after the moment it was computed, which lies between
  // `before` and `after`. A socket deadline of now + 200 us would end before before + 1 ms.
  conn->SetTimeout(Connection::Clock::now() + 1h, 200us);
  const std::uint8_t byte[1] = {'x'};
  const auto before = Connection::Clock::now();
  auto w = conn->Write(byte);
  const auto after = Connection::Clock::now();
  ASSERT_TRUE(w) << w.error()->Error();
  const auto applied = conn->socketDeadline();
  ASSERT_TRUE(applied.has_value());
  EXPECT_GE(*applied, before + 1ms);
  // The upper bound shows that the short socket timeout was chosen and then raised to 1 ms, since
  // the operation's deadline would lie an hour ahead.
  EXPECT_LE(*applied, after + 1ms);
}

// Every request body the connection sends goes through one builder; the server sees exactly
// header and body, with the scratch buffer (small requests) and without one (large requests).
TEST(ConnectionTest, InfoRequestBodiesOnTheWire) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string body;
  };
  // The bodies follow one rule: join the names with line feeds, trim spaces at both ends of the
  // joined text, then add a final line feed unless nothing is left. Thus {" a ", " b "} joins to "
  // a \n b ", trims to "a \n b" and becomes "a \n b\n", so the inner spaces survive. One blank
  // name trims to nothing and gives an empty body, while two blank names leave "\n" and give
  // "\n\n".
  const Case cases[] = {
      {"NoNames", {}, ""},
      {"SpacesTrimmed", {" build "}, "build\n"},
      {"EmptyThenName", {"", "a"}, "\na\n"},
      {"OneBlank", {"  "}, ""},
      {"OneEmpty", {""}, ""},
      // Only spaces are trimmed: the line feed between two blank names stays.
      {"AllBlank", {" ", "  "}, "\n\n"},
      {"TwoEmpty", {"", ""}, "\n\n"},
      {"InnerSpacesKept", {" a ", " b "}, "a \n b\n"},
      {"Several", {"build", "namespaces"}, "build\nnamespaces\n"},
  };
  for (const bool scratch : {true, false}) {
    SCOPED_TRACE(scratch ? "scratch buffer" : "own buffer");
    std::mutex mu;
    std::vector<std::string> seen;
    RawServer server([&](int fd, const std::atomic<bool>&) {
      for (;;) {
        std::string req = ReadMessage(fd);
        if (req.size() < 8) return;
        {
          std::lock_guard lock(mu);
          seen.push_back(req);
        }
        // An empty body is a sufficient answer, since only the requests matter here. Each answer
        // releases the client for its next request and so keeps `seen` in the order of the table.
        WriteAll(fd, Header(1, 0));
      }
    });
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    if (!scratch) conn->dataBuffer().clear();  // no room: the request gets its own buffer
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The deadline is an absolute time, so it is set again for each case to give every request
      // its full 5 seconds.
      conn->SetTimeout(Connection::Clock::now() + 5s, 5s);
      auto info = conn->RequestInfo(c.names);
      ASSERT_TRUE(info) << info.error()->Error();
    }
    conn->Close();
    const std::lock_guard lock(mu);
    // Cases with an empty body count too: they still send a header that announces length 0.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      // Stray bytes after a body would show up as the start of the next request.
      EXPECT_EQ(seen[i], Header(1, cases[i].body.size()) + cases[i].body);
    }
  }
  // The body exposed for tests is the same builder's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the strings of the table, which outlive this loop.
    const std::vector<std::string_view> v(c.names.begin(), c.names.end());
    std::string body;
    // The names are spelled out by count because the calls use braced lists. The default branch
    // passes just the first two, so a table row with three names would need a branch of its own.
    switch (v.size()) {
      case 0:
        body = InfoRequestBody({});
        break;
      case 1:
        body = InfoRequestBody({v[0]});
        break;
      default:
        body = InfoRequestBody({v[0], v[1]});
        break;
    }
    EXPECT_EQ(body, c.body);
  }
}

// A login whose request cannot be sent closes the connection; the credentials it held are
// wiped before the scratch buffer goes back to the pool.
TEST(ConnectionTest, FailedLoginLeavesNoCredentialsInThePooledBuffer) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  ClientPolicy p = NewClientPolicy();
  p.User = "user";
  p.Password = "clear-password";
  p.AuthMode = AuthMode::EXTERNAL;
  p.LoginTimeout = 0ns;  // keeps the passed deadline below
  // 7 characters of prefix and 53 of filler make 60, the length of a bcrypt hash.
  const std::string hash = "$2a$10$" + std::string(53, 'h');
  // The number of bytes the login request takes up in the buffer: 24 + (5 + 4) + (5 + 60) + (5 +
  // 14) = 117. The check for zeros below covers exactly this range.
  const std::size_t requestSize =
      24 + (5 + p.User.size()) + (5 + hash.size()) + (5 + p.Password.size());
  // The address is taken while the connection still owns its buffer. Later it is only compared, to
  // recognise the same buffer when it comes out of the pool.
  const std::uint8_t* storage = conn->dataBuffer().data();
  // The passed deadline makes the send fail, while the request has its place in the scratch
  // buffer. With a deadline ahead, the login would wait for an answer from a server that gives
  // none.
  conn->SetTimeout(Connection::Clock::now() - 1s, 0ns);
  Error err = ErrorOf(detail::login(*conn, p, hash, nullptr));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Matches(ResultCode::TIMEOUT)) << err->Error();
  EXPECT_FALSE(conn->IsConnected());
  // The pool hands out the buffer it took back last.
  std::vector<std::uint8_t> pooled = BufferPool::Default().Get();
  // This has to be an ASSERT: with some other buffer from the pool, the zeros counted below would
  // prove nothing about the login.
  ASSERT_EQ(pooled.data(), storage) << "the connection's buffer went back to the pool";
  EXPECT_EQ(std::count(pooled.begin(), pooled.begin() + static_cast<std::ptrdiff_t>(requestSize),
                       std::uint8_t{0}),
            static_cast<std::ptrdiff_t>(requestSize));
  // The buffer was taken out only for inspection and goes back, so the shared pool is left as
  // later tests would expect it.
  BufferPool::Default().Put(std::move(pooled));
}

TEST(ConnectionTest, TlsHandshakeThatNeverAnswersIsBoundedByTheTimeout) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  TlsSettings settings;
  // No root certificates are needed, because the server never answers and no certificate is ever
  // checked.
  settings.UseSystemRoots = false;
  auto tls = TlsConfig::New(settings);
  ASSERT_TRUE(tls) << tls.error()->Error();
  ClientPolicy p = NewClientPolicy();
  p.Timeout = 300ms;
  p.TlsConfig = *tls;
  const auto start = Connection::Clock::now();
  // The middle field is the TLS name. It must be set here, or the connection would fail at once
  // for lack of a name instead of waiting in the handshake.
  auto c = Connection::NewConnection(p, Host{"127.0.0.1", "node1", server.Port()});
  const auto took = Connection::Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error()->resultCode(), ResultCode::NETWORK_ERROR);
  ASSERT_NE(c.error()->Unwrap(), nullptr);
  // The outer code is NETWORK_ERROR, so the timeout can be told only from the cause.
  EXPECT_TRUE(c.error()->Unwrap()->Timeout()) << c.error()->Error();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s) << "bounded by the connection timeout, not forever";
}

TEST(ConnectionTest, TlsNeedsATlsName) {
  // The handler adds to this count while the test reads it, hence the atomic.
  std::atomic<int> bytes{0};
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    char b[64];
    pollfd p{fd, POLLIN, 0};
    while (!stopping) {
      // Polling in steps of 20 ms lets the loop look at `stopping` regularly, where a plain recv()
      // would block for as long as the client stays silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r <= 0) return;
      bytes += static_cast<int>(r);
    }
  });
  TlsSettings settings;
  settings.UseSystemRoots = false;
  ClientPolicy p = NewClientPolicy();
  p.TlsConfig = *TlsConfig::New(settings);
  auto c = Connection::NewConnection(p, NewHost("127.0.0.1", server.Port()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error()->resultCode(), ResultCode::NETWORK_ERROR);
  EXPECT_NE(c.error()->Error().find("no TLS name"), std::string::npos) << c.error()->Error();
  EXPECT_EQ(bytes, 0) << "nothing is sent without a name to verify";
}

std::string deflateText(const std::string& in) {
  // compressBound() gives the largest size the output can reach. compress() then overwrites `len`
  // with the size actually used, and the string is cut to it.
  uLongf len = compressBound(in.size());
  std::string out(len, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(in.data()),
           in.size());
  out.resize(len);
  return out;
}

TEST(ConnectionTest, CompressedReadsEndWithTheirStream) {
  const std::string plain = std::string(5000, 'a') + "tail";
  const std::string packed = deflateText(plain);
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    // The plain bytes directly follow the compressed ones in one write, so they may already have
    // arrived while the client is still inflating.
    WriteAll(fd, packed + "PLAIN");
    WaitForClose(fd, stopping);
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  conn->SetTimeout(Connection::Clock::now() + 5s, 1s);
  // The inflater is told the compressed length. It must not take more than these bytes from the
  // socket, or the start of "PLAIN" would be lost to the last read.
  ASSERT_TRUE(conn->initInflater(true, packed.size()));
  std::vector<std::uint8_t> buf(plain.size());
  ASSERT_TRUE(conn->Read(buf, 3000));
  // The text has 5004 bytes, so this second read takes the remaining 2004. Splitting it shows that
  // the inflater keeps its state from one Read() to the next.
  ASSERT_TRUE(conn->Read(std::span(buf).subspan(3000), plain.size() - 3000));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), plain);
  // Compressed mode ended with the stream: the next bytes are read as they are.
  std::uint8_t rest[5];
  ASSERT_TRUE(conn->Read(rest, 5));
  EXPECT_EQ(std::string(rest, rest + 5), "PLAIN");
}

TEST(ConnectionTest, IdleBookkeeping) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) { WaitForClose(fd, stopping); });
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->isIdle()) << "no idle timeout: never idle";
  conn->setIdleTimeout(-1s);
  EXPECT_FALSE(conn->isIdle());
  conn->setIdleTimeout(1h);
  conn->refresh();
  EXPECT_FALSE(conn->isIdle());
  conn->setIdleTimeout(1ns);
  // The idle time counts from the last refresh(), so the call comes after the new timeout is set
  // and the wait starts after both.
  conn->refresh();
  const auto until = Connection::Clock::now() + 1ms;
  // The loop runs until the clock is past 1 ms, far longer than the 1 ns idle timeout, so the
  // result does not hang on the clock's resolution.
  while (Connection::Clock::now() <= until) {
  }
  EXPECT_TRUE(conn->isIdle());
}

}  // namespace
}  // namespace brontavix
