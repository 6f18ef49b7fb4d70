// Injected faults and hostile input: each fault shows on the wire as described, switching it off
// restores normal service, and nothing a client sends can stop the node.
#include <gtest/gtest.h>

#include <functional>

#include "bxsim/node.h"
#include "testutil/tls_material.h"
#include "wire_client.h"

namespace {

using namespace std::chrono_literals;
using bxsim_test::InfoRequest;
using bxsim_test::ReadResult;
using bxsim_test::WireClient;

// Puts a node into faulty states or sends it invalid input, and observes the result from a raw
// client. Faults are set on the running node and show on connections opened afterwards;
// expectHealthy() clears them and proves normal service with a new client. The checks separate a
// closed connection (end of file) from a silent one (timeout). Connections are counted by the node
// itself, so tests that depend on the count wait for it first. The limit tests build their own
// nodes because their options are set at construction.
const std::string kBuildAnswer = "build\t7.0.0.1\n";

// A running node without security, so a plain "build" request is enough to tell normal service
// from a fault.
class NodeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.SetSecurity(false);
    node_.SetInfo("build", "7.0.0.1");
    ASSERT_TRUE(node_.Start());
  }
  // Serves normally again once the fault is cleared.
  void expectHealthy() {
    // Must come before the connection, or the new client would meet the fault too. An ASSERT below
    // leaves just this helper, and the calling test goes on.
    node_.ClearFaults();
    WireClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", node_.Port()), 0);
    EXPECT_EQ(c.Info({"build"}).value_or(""), kBuildAnswer);
  }
  bxsim::Node node_;
};

// Runs each fault through the same steps: inject, connect, ask for "build", check the wire,
// recover.
TEST_F(NodeFaultTest, EachFaultShowsOnTheWire) {
  // The reference for answers cut short: 8 bytes of header and 14 of body, 22 in total.
  const std::string fullAnswer = bxsim_test::Header(2, 1, kBuildAnswer.size()) + kBuildAnswer;
  struct Case {
    const char* what;
    std::function<void(bxsim::Node&)> inject;
    std::function<void(WireClient&)> check;  // after the client connected and sent "build"
  };
  const Case cases[] = {
      {"drop: closed before any answer", [](bxsim::Node& n) { n.SetDrop(true); },
       [](WireClient& c) {
         auto [bytes, eof] = c.ReadToEof(5s);
         EXPECT_TRUE(eof);
         EXPECT_EQ(bytes, "");
       }},
      {"close after 5 bytes", [](bxsim::Node& n) { n.SetCloseAfterBytes(5); },
       [&](WireClient& c) {
         auto [bytes, eof] = c.ReadToEof(5s);
         EXPECT_TRUE(eof);
         // Five bytes end inside the 8-byte header, so a client does not even learn the length.
         EXPECT_EQ(bytes, fullAnswer.substr(0, 5));
       }},
      {"close after 12 bytes (inside the body)", [](bxsim::Node& n) { n.SetCloseAfterBytes(12); },
       [&](WireClient& c) {
         auto [bytes, eof] = c.ReadToEof(5s);
         EXPECT_TRUE(eof);
         // Twelve bytes are the whole header and the first 4 bytes of the body, "buil".
         EXPECT_EQ(bytes, fullAnswer.substr(0, 12));
       }},
      {"garbage header", [](bxsim::Node& n) { n.SetGarbageHeader(true); },
       [](WireClient& c) {
         auto [bytes, eof] = c.ReadToEof(5s);
         EXPECT_TRUE(eof);
         // Eight bytes of 0xff in place of a header, after which the connection is closed.
         EXPECT_EQ(bytes, std::string(8, '\xff'));
       }},
      {"oversized header without body",
       [](bxsim::Node& n) { n.SetOversizedHeader((std::uint64_t{1} << 20) + 1); },
       [](WireClient& c) {
         auto m = c.ReadMessage(5s);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->version, 2);
         EXPECT_EQ(m->type, 1);
         // One byte more than 1 MiB (1048576), as set in the injection.
         EXPECT_EQ(m->length, 1048577u);
         std::string more;
         // A timeout, unlike an end of file, also shows that the node keeps the connection open.
         EXPECT_EQ(c.ReadExact(more, 1, 50ms), ReadResult::kTimeout);  // no body follows
       }},
      {"announced length with body",
       [](bxsim::Node& n) { n.SetOversizedHeader(std::uint64_t{1} << 20, true); },
       [](WireClient& c) {
         auto m = c.ReadMessage(5s);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->length, 1048576u);
         // With the second argument set, the announced 1 MiB really follows, filled with 'x'.
         EXPECT_EQ(m->body, std::string(1 << 20, 'x'));
       }},
      {"error answer", [](bxsim::Node& n) { n.SetErrorAnswer("ERROR:4:parameter error"); },
       [](WireClient& c) {
         auto m = c.ReadMessage(5s);
         ASSERT_TRUE(m);
         // The text was set without a line end; the node adds it.
         EXPECT_EQ(m->body, "ERROR:4:parameter error\n");
       }},
      {"raw answer",
       [](bxsim::Node& n) {
         bxsim::Faults f;
         // These bytes go out as they are, so they include their own header: 8 bytes with length
         // 3, then 3 of body. The explicit 11 keeps the zero bytes, and the split literal stops
         // 'a' from being read as part of the hex escape.
         f.rawAnswer = std::string(
             "\x02\x01\x00\x00\x00\x00\x00\x03"
             "a\tb",
             11);
         ASSERT_TRUE(n.SetFaults(f));
       },
       [](WireClient& c) {
         auto m = c.ReadMessage(5s);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->body, "a\tb");
       }},
      {"hang: never answers", [](bxsim::Node& n) { n.SetHang(true); },
       [](WireClient& c) {
         std::string bytes;
         // Waiting ends with a timeout and not an end of file, so the connection is held open
         // without an answer.
         EXPECT_EQ(c.ReadExact(bytes, 1, 200ms), ReadResult::kTimeout);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.inject(node_);
    WireClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", node_.Port()), 0);
    ASSERT_TRUE(client.Send(InfoRequest({"build"})));
    c.check(client);
    // Also clears the fault, so that it does not mix with the one of the next case.
    expectHealthy();
  }
}

TEST_F(NodeFaultTest, DelayHoldsTheAnswer) {
  node_.SetDelay(300ms);
  WireClient c;
  ASSERT_EQ(c.Connect("127.0.0.1", node_.Port()), 0);
  // Taken before the request is sent, so the measured time covers the whole delay.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send(InfoRequest({"build"})));
  std::string bytes;
  // Nothing may arrive in the first 100 ms. A byte read here would also be missing from the
  // message read next.
  EXPECT_EQ(c.ReadExact(bytes, 1, 100ms), ReadResult::kTimeout);
  auto m = c.ReadMessage(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(bytes + m->body.substr(0, 0), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Refusing closes the listening port itself, so the client gets ECONNREFUSED and not a connection
// that ends at once.
TEST_F(NodeFaultTest, RefuseClosesThePortUntilSwitchedOff) {
  const std::uint16_t port = node_.Port();
  ASSERT_TRUE(node_.SetRefuse(true));
  WireClient c;
  EXPECT_EQ(c.Connect("127.0.0.1", port), ECONNREFUSED);
  ASSERT_TRUE(node_.SetRefuse(false));
  // The node must come back on the same port, as clients know it by that address.
  EXPECT_EQ(node_.Port(), port);
  expectHealthy();
}

TEST_F(NodeFaultTest, HangNeverCompletesTheTlsHandshake) {
  vek::testutil::CertificateAuthority ca;
  const auto server = ca.IssueServer("bxsim.test");
  ASSERT_TRUE(node_.SetTls(server.certPem, server.keyPem));
  node_.SetHang(true);
  WireClient c;
  // The TCP connection still succeeds while the node hangs; the fault shows in the handshake that
  // follows.
  ASSERT_EQ(c.Connect("127.0.0.1", node_.Port()), 0);
  EXPECT_EQ(c.StartTls({ca.CertPem(), "bxsim.test", {}, {}}, 200ms), "timeout");
  node_.ClearFaults();
  // A new client is used, since the first one gave up in the middle of its handshake.
  WireClient ok;
  ASSERT_EQ(ok.Connect("127.0.0.1", node_.Port()), 0);
  ASSERT_EQ(ok.StartTls({ca.CertPem(), "bxsim.test", {}, {}}), "");
  EXPECT_EQ(ok.Info({"build"}).value_or(""), kBuildAnswer);
}

TEST_F(NodeFaultTest, CloseConnectionsEndsOpenConnections) {
  WireClient a, b;
  ASSERT_EQ(a.Connect("127.0.0.1", node_.Port()), 0);
  ASSERT_EQ(b.Connect("127.0.0.1", node_.Port()), 0);
  // Connect() can return before the node has accepted the connection. Without this wait
  // CloseConnections() might run while a client is not yet counted and miss it.
  ASSERT_TRUE(node_.WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 2; }, 5s));
  node_.CloseConnections();
  EXPECT_TRUE(a.ReadToEof(5s).second);
  EXPECT_TRUE(b.ReadToEof(5s).second);
  EXPECT_TRUE(node_.WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 0; }, 5s));
}

// Sends headers the node must not accept. It closes the connection without an answer, counts one
// protocol error for each and goes on serving others.
TEST(NodeLimitsTest, HostileRequestsCloseTheConnection) {
  bxsim::NodeOptions options;
  // A small limit lets the test hit both sides of it: 4097 is refused and 4096 is served.
  options.maxRequestBytes = 4096;
  bxsim::Node node{options};
  node.SetSecurity(false);
  node.SetInfo("build", "7.0.0.1");
  ASSERT_TRUE(node.Start());
  // No body is sent with these headers, so the node has to decide from the header alone and must
  // not wait for the announced bytes.
  const std::string cases[] = {
      bxsim_test::Header(3, 1, 0),                             // unknown version
      bxsim_test::Header(2, 3, 0),                             // record message
      bxsim_test::Header(2, 4, 0),                             // compressed message
      bxsim_test::Header(2, 1, 4097),                          // request above the limit
      bxsim_test::Header(2, 1, (std::uint64_t{1} << 48) - 1),  // largest length
      std::string(8, '\xff'),
  };
  for (const std::string& request : cases) {
    WireClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", node.Port()), 0);
    ASSERT_TRUE(c.Send(request));
    auto [bytes, eof] = c.ReadToEof(5s);
    EXPECT_TRUE(eof);
    EXPECT_EQ(bytes, "");
  }
  EXPECT_EQ(node.Stats().protocolErrors, std::size(cases));
  // A request of exactly the limit is served.
  WireClient c;
  ASSERT_EQ(c.Connect("127.0.0.1", node.Port()), 0);
  // "build\n" is 6 bytes and 4090 line ends fill it up to 4096. The empty lines ask for nothing,
  // so the answer holds just the build.
  std::string body = "build\n" + std::string(4096 - 6, '\n');
  ASSERT_TRUE(c.Send(bxsim_test::Header(2, 1, body.size()) + body));
  auto m = c.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, kBuildAnswer);
}

TEST(NodeLimitsTest, ConnectionLimitRejectsTheSurplus) {
  bxsim::NodeOptions options;
  options.maxConnections = 2;
  bxsim::Node node{options};
  node.SetSecurity(false);
  ASSERT_TRUE(node.Start());
  WireClient a, b, c;
  ASSERT_EQ(a.Connect("127.0.0.1", node.Port()), 0);
  ASSERT_EQ(b.Connect("127.0.0.1", node.Port()), 0);
  // Both connections must be counted before the third arrives; otherwise it could still find a
  // place.
  ASSERT_TRUE(node.WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 2; }, 5s));
  // The connection itself succeeds. The rejection shows afterwards, as an end of file without
  // data.
  ASSERT_EQ(c.Connect("127.0.0.1", node.Port()), 0);
  EXPECT_TRUE(c.ReadToEof(5s).second);
  EXPECT_EQ(node.Stats().connectionsRejected, 1u);
  a.Close();
  // Closing on the client side frees the place only once the node has noticed it, so the next
  // client has to wait for that.
  ASSERT_TRUE(node.WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 1; }, 5s));
  WireClient d;
  ASSERT_EQ(d.Connect("127.0.0.1", node.Port()), 0);
  EXPECT_TRUE(d.Info({"node"}));
}

TEST(NodeLimitsTest, RandomBytesNeverStopTheNode) {
  bxsim::Node node;
  node.SetSecurity(false);
  node.SetInfo("build", "7.0.0.1");
  ASSERT_TRUE(node.Start());
  // A fixed seed repeats the same bytes on each run, so a failure can be reproduced.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential generator whose overflow wraps at 32 bits. The top byte is returned
    // because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (int round = 0; round < 200; ++round) {
    // Between 1 and 64 bytes, since next() % 64 gives 0 to 63.
    std::string bytes(1 + next() % 64, '\0');
    for (char& b : bytes) b = static_cast<char>(next());
    if (round % 2 == 0) {  // a plausible header with a random small body
      const std::string body = bytes;
      // Even rounds alternate between type 1 and type 2: round 0 gives 1 + 0 / 2 = 1, and round 2
      // gives 1 + 2 / 2 = 2. Odd rounds send the random bytes without a header.
      bytes = bxsim_test::Header(2, 1 + round % 4 / 2, body.size()) + body;
    }
    WireClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", node.Port()), 0);
    // The result is not checked, as the test asks only whether the node survives. The client also
    // closes without reading, so the node may be left with an answer nobody takes.
    c.Send(bytes);
    c.Close();
  }
  WireClient c;
  ASSERT_EQ(c.Connect("127.0.0.1", node.Port()), 0);
  EXPECT_EQ(c.Info({"build"}).value_or(""), kBuildAnswer);
}

}  // namespace
