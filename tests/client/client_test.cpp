// The program's client over fakes of the library's narrow interfaces.
#include "client/client.h"

#include <gtest/gtest.h>

#include "client/client_internal.h"
#include "testutil/fake_cluster.h"

namespace vek::client {
namespace {

using FakeNode = testutil::ScriptedNode;
using testutil::FakeClient;

// The scripted nodes "a" and "b" sit behind a fake library client, so what each node was asked can
// be read back from it.
TEST(Client, EveryNodeSharesTheClientsPolicy) {
  auto fake = std::make_shared<FakeClient>();
  auto a = std::make_shared<FakeNode>("a"), b = std::make_shared<FakeNode>("b");
  fake->cluster->nodes = {a, b};
  Client client(fake, testutil::TwoSecondPolicy());
  auto nodes = detail::getNodes(client);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].GetHost().Name, "a");
  EXPECT_EQ(nodes[1].GetHost().Name, "b");
  for (const auto& n : nodes) {
    // Compares addresses, not values: an equal copy of the policy inside a node would fail here.
    EXPECT_EQ(&n.infoPolicy(), &client.policy());
    auto answer = n.RequestInfo({"build"});
    ASSERT_TRUE(answer);
  }
  // The scripted node keeps the timeout of its last request, which shows that the policy's two
  // seconds travel down with RequestInfo.
  EXPECT_EQ(a->lastTimeout(), std::chrono::seconds(2));
  EXPECT_EQ(b->lastTimeout(), std::chrono::seconds(2));
  client.Close();
  // An exact count: closing the client must close the library client below it once, not twice.
  EXPECT_EQ(fake->closed.load(), 1);
}

TEST(Client, RandomNodeOrItsError) {
  auto fake = std::make_shared<FakeClient>();
  Client client(fake, testutil::TwoSecondPolicy());
  // The fake cluster has no nodes yet, so the call must hand back the library's own error and its
  // code.
  auto none = client.getRandomNode();
  ASSERT_FALSE(none);
  ASSERT_NE(none.error(), nullptr);
  EXPECT_EQ(none.error()->resultCode(), brontavix::ResultCode::INVALID_NODE_ERROR);

  // The nodes are added after the client was built, so getRandomNode has to look at the cluster's
  // current list on each call.
  fake->cluster->nodes = {std::make_shared<FakeNode>("a"), std::make_shared<FakeNode>("b")};
  auto first = client.getRandomNode();
  auto second = client.getRandomNode();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->GetHost().Name, "a");
  EXPECT_EQ(second->GetHost().Name, "b");
  EXPECT_EQ(&first->infoPolicy(), &client.policy());
}

// The checks compare pointers: the result must be the very error object at the end of the chain.
// Null gives null, and an error that wraps nothing gives itself.
TEST(UnWrapBXError, RootCause) {
  EXPECT_EQ(unWrapBXError(nullptr), nullptr);
  auto system = brontavix::PlainError::New("connection refused");
  EXPECT_EQ(unWrapBXError(system), system);

  auto lone = brontavix::newError(brontavix::ResultCode::TIMEOUT, "slow");
  EXPECT_EQ(unWrapBXError(lone), lone);

  auto inner = brontavix::newError(brontavix::ResultCode::NOT_AUTHENTICATED, "inner");
  auto outer = brontavix::newErrorAndWrap(inner, brontavix::ResultCode::SERVER_NOT_AVAILABLE);
  EXPECT_EQ(unWrapBXError(outer), inner);

  // Two wraps around a plain error: TIMEOUT holds NETWORK_ERROR, which holds "connection refused".
  // Unwrapping a single step would stop at NETWORK_ERROR and fail.
  auto deep = brontavix::newErrorAndWrap(
      brontavix::newErrorAndWrap(system, brontavix::ResultCode::NETWORK_ERROR),
      brontavix::ResultCode::TIMEOUT);
  EXPECT_EQ(unWrapBXError(deep), system);
}

}  // namespace
}  // namespace vek::client
