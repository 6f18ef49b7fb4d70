// The connection pool and a node's connections, tend connection and refresh, against a simulated
// node.
#include <gtest/gtest.h>

#include "brontavix/connection_heap.h"
#include "brontavix/peers.h"
#include "bxsim/node.h"
#include "cluster_fixture.h"
#include "error_of.h"

namespace brontavix {
namespace {

using testing_util::ErrorOf;

using namespace std::chrono_literals;
using testing_util::FastPolicy;
using testing_util::LocalHost;
using testing_util::MakeContext;
using testing_util::MakeNode;

// The layout lists the expected capacity of each sub-heap; the error text is compared only when
// the layout is empty.
struct LayoutCase {
  int minSize;
  int maxSize;
  unsigned processors;
  std::vector<std::uint32_t> layout;  // empty: refused
  std::string error;
};

TEST(ConnectionHeapTest, Layout) {
  // The maximum is divided by the processor count and a remainder gets a sub-heap of its own: 100
  // on 8 gives eight of 12 and a ninth of 4, and 10 on 4 gives four of 2 and one more of 2. With
  // fewer places than processors each sub-heap holds one connection, so 3 on 8 gives three
  // sub-heaps.
  const LayoutCase cases[] = {
      {0, 100, 8, {12, 12, 12, 12, 12, 12, 12, 12, 4}, ""},
      {0, 3, 8, {1, 1, 1}, ""},
      {0, 8, 8, {1, 1, 1, 1, 1, 1, 1, 1}, ""},
      {2, 10, 4, {2, 2, 2, 2, 2}, ""},
      {0, 1, 2, {1}, ""},
      {5, 3, 8, {}, "minSize is bigger than maxSize for connection heap"},
      {0, 0, 8, {}, "Heap size cannot be less than 1"},
  };
  for (const LayoutCase& c : cases) {
    auto heap = connectionHeap::newConnectionHeap(c.minSize, c.maxSize, c.processors);
    if (c.layout.empty()) {
      ASSERT_FALSE(heap) << c.maxSize;
      EXPECT_EQ(heap.error()->message(), c.error);
      continue;
    }
    ASSERT_TRUE(heap) << heap.error()->Error();
    EXPECT_EQ((*heap)->Layout(), c.layout) << c.maxSize << " on " << c.processors;
    // Rounding in the split must not lose places, so the capacity is the full maximum.
    EXPECT_EQ((*heap)->Cap(), c.maxSize);
  }
}

// Connections to a simulated node, for filling heaps.
class HeapTest : public testing::Test {
 protected:
  void SetUp() override {
    node_.SetSecurity(false);
    ASSERT_TRUE(node_.Start());
  }
  // The idle timeout decides how the trimming tests see a connection: with 1ns it has expired by
  // the time the heap is checked, with 1h it stays fresh for the whole test.
  std::unique_ptr<Connection> connect(std::chrono::nanoseconds idleTimeout = 1h) {
    auto c = Connection::NewConnection(FastPolicy(), LocalHost(node_.Port()));
    EXPECT_TRUE(c);
    (*c)->setIdleTimeout(idleTimeout);
    (*c)->refresh();
    return std::move(*c);
  }
  bxsim::Node node_;
};

TEST_F(HeapTest, HandsOutTheNewestFirst) {
  singleConnectionHeap heap(3);
  // Raw pointers serve only to compare identity, since ownership passes to the heap with each
  // accepted offer.
  std::vector<Connection*> offered;
  for (int i = 0; i < 3; ++i) {
    auto c = connect();
    offered.push_back(c.get());
    // Offer empties the caller's pointer when it accepts the connection. On a full heap, as with
    // the fourth one below, it returns false and leaves the pointer set, so the caller still owns
    // the connection.
    ASSERT_TRUE(heap.Offer(c));
    EXPECT_EQ(c, nullptr);
  }
  auto extra = connect();
  EXPECT_FALSE(heap.Offer(extra));
  EXPECT_NE(extra, nullptr);
  EXPECT_EQ(heap.Len(), 3u);
  // Offered as 0, 1, 2, the connections come back as 2, 1, 0, and a further poll gives null.
  for (int i = 2; i >= 0; --i) EXPECT_EQ(heap.Poll().get(), offered[static_cast<std::size_t>(i)]);
  EXPECT_EQ(heap.Poll(), nullptr);
  EXPECT_EQ(heap.Len(), 0u);

  // The ring wraps: after polls and offers the count stays right.
  for (int round = 0; round < 5; ++round) {
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(heap.Offer(a));
    ASSERT_TRUE(heap.Offer(b));
    EXPECT_EQ(heap.Len(), 2u);
    EXPECT_NE(heap.Poll(), nullptr);
    EXPECT_NE(heap.Poll(), nullptr);
  }
}

TEST_F(HeapTest, DropIdleTrimsOldestFirstAndStopsAtABusyOne) {
  // One processor means one sub-heap of four places, so all offers with hint 0 share a single
  // order of age.
  auto heap = connectionHeap::newConnectionHeap(0, 4, 1);
  ASSERT_TRUE(heap);
  auto idle1 = connect(1ns);
  auto idle2 = connect(1ns);
  auto busy = connect(1h);
  Connection* busyRaw = busy.get();
  ASSERT_TRUE((*heap)->Offer(idle1, 0));
  ASSERT_TRUE((*heap)->Offer(idle2, 0));
  ASSERT_TRUE((*heap)->Offer(busy, 0));
  (*heap)->DropIdle();
  // The two expired connections were offered first and are dropped, which takes the count from 3
  // to 1.
  EXPECT_EQ((*heap)->LenAll(), 1u);
  EXPECT_EQ((*heap)->Poll(0).get(), busyRaw);

  // A connected, non-idle oldest connection stops the trimming.
  auto busy2 = connect(1h);
  // This one has expired too but is newer than busy2. Trimming begins at the oldest end and stops
  // at busy2, so it is not reached and the count stays 2.
  auto idle3 = connect(1ns);
  ASSERT_TRUE((*heap)->Offer(busy2, 0));
  ASSERT_TRUE((*heap)->Offer(idle3, 0));
  (*heap)->DropIdle();
  EXPECT_EQ((*heap)->LenAll(), 2u);

  // minSize keeps that many.
  auto kept = connectionHeap::newConnectionHeap(2, 4, 1);
  // All three have expired, but with a minimum of 2 only one may be dropped.
  for (int i = 0; i < 3; ++i) {
    auto c = connect(1ns);
    ASSERT_TRUE((*kept)->Offer(c, 0));
  }
  (*kept)->DropIdle();
  EXPECT_EQ((*kept)->LenAll(), 2u);

  (*kept)->cleanup();
  // After cleanup the heap stays shut: it refuses new connections and has none to hand out.
  auto late = connect();
  EXPECT_FALSE((*kept)->Offer(late, 0));
  EXPECT_EQ((*kept)->Poll(0), nullptr);
}

TEST_F(HeapTest, OfferAndPollWalkTheSubHeapsFromTheHint) {
  // Three places on three processors make three sub-heaps of one place each, so a single offer
  // fills one.
  auto heap = connectionHeap::newConnectionHeap(0, 3, 3);
  ASSERT_TRUE(heap);
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE((*heap)->Offer(a, 2));
  ASSERT_TRUE((*heap)->Offer(b, 2));  // sub-heap 2 is full: wraps to 0
  EXPECT_EQ((*heap)->Len(2), 1u);
  EXPECT_EQ((*heap)->Len(0), 1u);
  // Sub-heap 1 was never filled, so both polls that start there must go on to the others. The
  // third finds all of them empty.
  EXPECT_NE((*heap)->Poll(1), nullptr);
  EXPECT_NE((*heap)->Poll(1), nullptr);
  EXPECT_EQ((*heap)->Poll(1), nullptr);
}

// Gives each test a simulated node "A" with valid answers to the info commands a refresh reads, so
// a test overrides just the answer it wants to spoil.
class NodeTest : public testing::Test {
 protected:
  void SetUp() override {
    sim_.SetSecurity(false);
    sim_.SetInfo("node", "A");
    sim_.SetInfo("peers-generation", "4");
    sim_.SetInfo("partition-generation", "9");
    sim_.SetInfo("racks:", "ns=test:rack_1=A,B:rack_2=C");
    ASSERT_TRUE(sim_.Start());
  }
  // The context is kept in ctx_ so that a test can change state outside the node, such as
  // connectionThreshold. A second call replaces it.
  std::shared_ptr<Node> makeNode(ClientPolicy policy = FastPolicy()) {
    ctx_ = MakeContext(std::move(policy));
    return MakeNode(ctx_, "A", LocalHost(sim_.Port()));
  }
  bxsim::Node sim_{bxsim::NodeOptions{.name = "A"}};
  std::shared_ptr<ClusterContext> ctx_;
};

TEST_F(NodeTest, QueueSizeLimitsConnections) {
  ClientPolicy p = FastPolicy();
  p.ConnectionQueueSize = 2;
  auto node = makeNode(p);
  auto a = node->newConnection(true);
  auto b = node->newConnection(true);
  ASSERT_TRUE(a && b);
  // Two connections reach the limit of 2. The third attempt is refused and counted in
  // ConnectionsPoolEmpty, but it must not raise connectionCount.
  auto c = node->newConnection(true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error()->message(), ErrTooManyConnectionsForNode()->message());
  EXPECT_EQ(node->stats().ConnectionsPoolEmpty.load(), 1);
  EXPECT_EQ(node->connectionCount.load(), 2);

  // Pool empty at the limit: exhausted, no dial.
  auto pooled = node->getConnectionWithHint(Connection::Clock::now() + 1s, 1s, 0);
  // The test still holds a and b, so the pool is empty while both places are taken. With a place
  // free, the same call reports an empty pool instead and starts a dial.
  ASSERT_FALSE(pooled);
  EXPECT_EQ(pooled.error()->message(), ErrConnectionPoolExhausted()->message());

  (*a)->Close();
  // Closing a connection gives its place back to the node, so the count drops from 2 to 1 without
  // a call on the node itself.
  EXPECT_EQ(node->connectionCount.load(), 1);
  EXPECT_EQ(node->stats().ConnectionsClosed.load(), 1);
}

TEST_F(NodeTest, EmptyPoolDialsInTheBackgroundAndGetConnectionWaitsForIt) {
  // Room for one connection only, so that no second background dial can race the first.
  ClientPolicy p = FastPolicy();
  p.ConnectionQueueSize = 1;
  auto node = makeNode(p);
  auto first = node->getConnectionWithHint(Connection::Clock::now() + 1s, 1s, 0);
  // The hinted call does not wait for the dial it starts: it reports an empty pool although a
  // place is free. GetConnection below keeps trying until that dial has delivered or its 2s are
  // over.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error()->message(), ErrConnectionPoolEmpty()->message());
  auto conn = node->GetConnection(2s);
  ASSERT_TRUE(conn) << conn.error()->Error();
  EXPECT_TRUE((*conn)->IsConnected());
  // The address is noted before the connection is moved back, to recognise it when it is handed
  // out again.
  Connection* raw = conn->get();
  EXPECT_TRUE(node->putConnectionWithHint(std::move(*conn), 0));
  auto again = node->GetConnection(1s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), raw);  // the pooled one is reused
  node->PutConnection(std::move(*again));
}

TEST_F(NodeTest, AtMostOneBackgroundDialWhileThePoolIsEmpty) {
  // Every dial logs in, and the node accepts but never answers: a dial stays in flight until
  // its login times out, while GetConnection polls the empty pool every few milliseconds.
  ClientPolicy p = FastPolicy();
  p.User = "admin";
  p.Password = "secret";
  p.LoginTimeout = 2s;
  auto node = makeNode(p);
  sim_.SetHang(true);
  // Two rounds of 300ms end well before the 2s login timeout, so the first dial is still in flight
  // at both checks. It already holds a place, which is why connectionCount is 1 although no
  // connection was handed out.
  for (int round = 0; round < 2; ++round) {
    auto conn = node->GetConnection(300ms);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error()->message(), ErrConnectionPoolEmpty()->message());
    EXPECT_EQ(node->stats().ConnectionsAttempts.load(), 1) << "round " << round;
    EXPECT_EQ(node->connectionCount.load(), 1) << "round " << round;
  }
  // Once the dial has failed, the next poll of the empty pool dials again.
  ASSERT_TRUE(sim_.WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 1; }, 5s));
  // The wait above makes sure the hanging dial has reached the node, so that closing the node's
  // connections ends it. Only when its place is free again, with the count at 0, can the next poll
  // dial.
  sim_.SetHang(false);
  sim_.CloseConnections();
  ASSERT_TRUE(testing_util::Eventually([&] { return node->connectionCount.load() == 0; }));
  (void)node->GetConnection(300ms);
  EXPECT_GE(node->stats().ConnectionsAttempts.load(), 2);
}

TEST_F(NodeTest, FullPoolClosesTheReturnedConnection) {
  ClientPolicy p = FastPolicy();
  p.ConnectionQueueSize = 1;
  // With the limit off, the node opens two connections although its pool has room for one. The
  // second one returned finds the pool full and is closed, so the count goes from 2 to 1.
  p.LimitConnectionsToQueueSize = false;
  auto node = makeNode(p);
  auto a = node->newConnection(true);
  auto b = node->newConnection(true);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(node->putConnectionWithHint(std::move(*a), 0));
  Connection* raw = b->get();
  EXPECT_FALSE(node->putConnectionWithHint(std::move(*b), 0));
  (void)raw;
  EXPECT_EQ(node->connectionCount.load(), 1);
}

TEST_F(NodeTest, ClosedNodeRefusesConnections) {
  auto node = makeNode();
  auto conn = node->newConnection(true);
  ASSERT_TRUE(conn);
  // This opens the tend connection, which is separate from the pool. Close must take it down as
  // well, or the wait for zero open connections at the end would fail.
  ASSERT_TRUE(node->RequestInfo(NewInfoPolicy(), {"node"}));
  node->Close();
  EXPECT_FALSE(node->IsActive());
  EXPECT_EQ(node->stats().NodeRemoved.load(), 1);
  // Closing twice is allowed and must not count the removal a second time.
  node->Close();
  EXPECT_EQ(node->stats().NodeRemoved.load(), 1);

  Connection* raw = conn->get();
  // The connection was handed out before Close. Returning it to a closed node is refused and
  // closes it, which brings the count to 0.
  EXPECT_FALSE(node->putConnectionWithHint(std::move(*conn), 0));
  (void)raw;
  auto got = node->GetConnection(1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()->resultCode(), ResultCode::SERVER_NOT_AVAILABLE);
  EXPECT_EQ(node->connectionCount.load(), 0);
  EXPECT_TRUE(sim_.WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 0; }, 5s));
}

TEST_F(NodeTest, TendConnectionIsOpenedDirectlyAndReopenedAfterAnError) {
  ClientPolicy p = FastPolicy();
  p.OpeningConnectionThreshold = 1;
  auto node = makeNode(p);
  ctx_->connectionThreshold.store(1);  // another dial is opening: pooled dials are refused
  // The opening threshold of 1 is already used up, yet the request succeeds because the tend
  // connection does not go through that check. Both names are answered over one connection, hence
  // a single accept.
  auto answer = node->RequestInfo(InfoPolicy{}, {"node", "partition-generation"});
  ASSERT_TRUE(answer) << answer.error()->Error();
  EXPECT_EQ(answer->at("node"), "A");
  EXPECT_EQ(answer->at("partition-generation"), "9");
  EXPECT_EQ(sim_.Stats().connectionsAccepted, 1u);

  sim_.SetCloseAfterBytes(3);
  // After the broken answer the tend connection must not be used again: the next request has to
  // dial anew, which shows as the second accept.
  EXPECT_FALSE(node->RequestInfo(InfoPolicy{}, {"node"}));
  sim_.SetCloseAfterBytes(std::nullopt);
  ctx_->connectionThreshold.store(0);
  auto again = node->RequestInfo(InfoPolicy{}, {"node"});
  ASSERT_TRUE(again) << again.error()->Error();
  EXPECT_EQ(sim_.Stats().connectionsAccepted, 2u);
}

// Pairs one info command with a bad answer, the message the refresh must fail with, and whether
// the node remains active. Only a changed node name deactivates it.
struct RefreshCase {
  const char* name;
  std::string command;
  std::string answer;
  std::string message;
  bool staysActive;
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshTest : public NodeTest, public testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTest, FailsWithMessage) {
  auto node = makeNode();
  sim_.SetInfo(GetParam().command, GetParam().answer);
  peers pass(16, 16);
  Error e = ErrorOf(node->Refresh(pass));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), GetParam().message);
  EXPECT_EQ(node->active.load(), GetParam().staysActive);
  EXPECT_EQ(node->failures.load(), 1);
  // Nothing from a failed refresh may be kept. When only partition-generation is bad, for example,
  // the readable peers-generation of 4 is not stored either, and the pass does not count the node
  // as refreshed.
  EXPECT_EQ(node->PartitionGeneration(), -1);
  EXPECT_EQ(node->PeersGeneration(), -1);
  EXPECT_EQ(pass.refreshCount.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefreshTest,
    testing::Values(
        RefreshCase{"Renamed", "node", "B", "Node name has changed. Old=A New=B", false},
        RefreshCase{"NoName", "node", "", "Node name is empty", true},
        RefreshCase{"PeersGenNotANumber", "peers-generation", "x",
                    "peers-generation is not a number: x", true},
        RefreshCase{"PeersGenEmpty", "peers-generation", "", "peers-generation is empty", true},
        RefreshCase{"PartitionGenNotANumber", "partition-generation", "x",
                    "partition-generation is not a number:x", true},
        RefreshCase{"PartitionGenEmpty", "partition-generation", "",
                    "partition-generation is empty", true}),
    [](const testing::TestParamInfo<RefreshCase>& info) { return std::string(info.param.name); });

TEST_F(NodeTest, FailuresCountUntilASuccess) {
  auto node = makeNode();
  sim_.SetInfo("partition-generation", "x");
  // Each failed refresh adds one to failures, even across separate passes, until the good one
  // below sets it back to 0.
  for (int i = 0; i < 3; ++i) {
    peers pass(16, 16);
    EXPECT_FALSE(node->Refresh(pass));
  }
  EXPECT_EQ(node->failures.load(), 3);
  EXPECT_EQ(node->PartitionGeneration(), -1);
  EXPECT_EQ(node->stats().TendsFailed.load(), 3);

  sim_.SetInfo("partition-generation", "9");
  peers pass(16, 16);
  // Cleared first, so that a true value afterwards can only come from this refresh.
  pass.genChanged.store(false);
  ASSERT_TRUE(node->Refresh(pass));
  EXPECT_EQ(node->failures.load(), 0);
  EXPECT_EQ(pass.refreshCount.load(), 1);
  EXPECT_EQ(node->referenceCount.load(), 1);
  EXPECT_TRUE(node->partitionChanged.load());  // 9 differs from the stored -1
  EXPECT_TRUE(pass.genChanged.load());         // 4 differs from the stored -1
  EXPECT_EQ(node->stats().TendsSuccessful.load(), 1);
}

TEST_F(NodeTest, RackAwareRefreshReadsTheRackTable) {
  ClientPolicy p = FastPolicy();
  p.RackAware = true;
  auto node = makeNode(p);
  peers pass(16, 16);
  ASSERT_TRUE(node->Refresh(pass));
  // The table lists A under rack_1 of namespace "test", so the answer is 1. A namespace that is
  // not in the table gives an error rather than a default rack.
  auto rack = node->Rack("test");
  ASSERT_TRUE(rack);
  EXPECT_EQ(*rack, 1);
  auto missing = node->Rack("other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->resultCode(), ResultCode::RACK_NOT_DEFINED);

  sim_.SetInfo("racks:", "ns=test:rack_x=A");  // unreadable: logged, old table kept
  ASSERT_TRUE(node->Refresh(pass));
  EXPECT_EQ(*node->Rack("test"), 1);

  sim_.SetInfo("racks:", "ERROR::unknown command");
  // Unlike a table that cannot be read, an error answer fails the whole refresh.
  Error e = ErrorOf(node->Refresh(pass));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->resultCode(), ResultCode::UNSUPPORTED_FEATURE);
  EXPECT_EQ(node->RebalanceGeneration(), -1);
}

TEST_F(NodeTest, WarmUpFillsThePoolToItsRoom) {
  ClientPolicy p = FastPolicy();
  p.ConnectionQueueSize = 4;
  auto node = makeNode(p);
  // The argument 0 asks for as many connections as there is room for, here all 4.
  auto [added, err] = node->WarmUp(0);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(added, 4);
  EXPECT_EQ(node->connections().LenAll(), 4u);
  EXPECT_EQ(node->WarmUp(3).pooled, 0);  // no room left
  EXPECT_TRUE(sim_.WaitFor([](const bxsim::NodeStats& s) { return s.connectionsOpen == 4; }, 5s));
}

TEST_F(NodeTest, ErrorRateIsCountedAndValidated) {
  ClientPolicy p = FastPolicy();
  // The limit itself is still allowed: after one failed dial the count is 1 and validation passes,
  // after the second it is 2 and validation fails. Validating does not add to the count.
  p.MaxErrorRate = 1;
  auto node = makeNode(p);
  ASSERT_TRUE(sim_.SetRefuse(true));
  EXPECT_FALSE(node->newConnection(true));
  EXPECT_TRUE(node->validateErrorCount());
  EXPECT_FALSE(node->newConnection(true));
  Error e = ErrorOf(node->validateErrorCount());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->resultCode(), ResultCode::MAX_ERROR_RATE);
  EXPECT_EQ(node->stats().ConnectionsFailed.load(), 2);
}

}  // namespace
}  // namespace brontavix
