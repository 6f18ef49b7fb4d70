// The program's client over fakes of the library's narrow interfaces.
#include "client/client.h"

#include <gtest/gtest.h>

#include "client/client_internal.h"

namespace vek::client {
namespace {

class FakeNode : public bxNode {
 public:
  explicit FakeNode(std::string name) : name_(std::move(name)) {}
  brontavix::Host GetHost() const override { return brontavix::Host{name_, "", 3000}; }
  std::expected<brontavix::InfoMap, brontavix::Error> RequestInfo(
      const brontavix::InfoPolicy& policy, const std::vector<std::string>& names) override {
    lastTimeout = policy.Timeout;
    brontavix::InfoMap answer;
    for (const auto& n : names) answer[n] = name_;
    return answer;
  }
  std::chrono::nanoseconds lastTimeout{0};

 private:
  std::string name_;
};

class FakeCluster : public bxCluster {
 public:
  std::expected<std::shared_ptr<bxNode>, brontavix::Error> GetRandomNode() override {
    if (nodes.empty()) return std::unexpected(brontavix::ErrClusterIsEmpty());
    return nodes[next++ % nodes.size()];
  }
  std::vector<std::shared_ptr<bxNode>> nodes;
  std::size_t next = 0;
};

class FakeClient : public bxClient {
 public:
  void Close() override { ++closed; }
  std::shared_ptr<bxCluster> Cluster() override { return cluster; }
  std::vector<std::shared_ptr<bxNode>> GetNodes() override { return cluster->nodes; }
  std::shared_ptr<FakeCluster> cluster = std::make_shared<FakeCluster>();
  int closed = 0;
};

std::shared_ptr<const brontavix::InfoPolicy> twoSeconds() {
  auto policy = std::make_shared<brontavix::InfoPolicy>();
  policy->Timeout = std::chrono::seconds(2);
  return policy;
}

TEST(Client, EveryNodeSharesTheClientsPolicy) {
  auto fake = std::make_shared<FakeClient>();
  auto a = std::make_shared<FakeNode>("a"), b = std::make_shared<FakeNode>("b");
  fake->cluster->nodes = {a, b};
  Client client(fake, twoSeconds());
  auto nodes = detail::getNodes(client);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].GetHost().Name, "a");
  EXPECT_EQ(nodes[1].GetHost().Name, "b");
  for (const auto& n : nodes) {
    EXPECT_EQ(&n.infoPolicy(), &client.policy());
    auto answer = n.RequestInfo({"build"});
    ASSERT_TRUE(answer);
  }
  EXPECT_EQ(a->lastTimeout, std::chrono::seconds(2));
  EXPECT_EQ(b->lastTimeout, std::chrono::seconds(2));
  client.Close();
  EXPECT_EQ(fake->closed, 1);
}

TEST(Client, RandomNodeOrItsError) {
  auto fake = std::make_shared<FakeClient>();
  Client client(fake, twoSeconds());
  auto [none, err] = client.getRandomNode();
  EXPECT_TRUE(none.empty());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->resultCode(), brontavix::ResultCode::INVALID_NODE_ERROR);

  fake->cluster->nodes = {std::make_shared<FakeNode>("a"), std::make_shared<FakeNode>("b")};
  auto [first, e1] = client.getRandomNode();
  auto [second, e2] = client.getRandomNode();
  EXPECT_EQ(e1, nullptr);
  EXPECT_EQ(e2, nullptr);
  EXPECT_EQ(first.GetHost().Name, "a");
  EXPECT_EQ(second.GetHost().Name, "b");
  EXPECT_EQ(&first.infoPolicy(), &client.policy());
}

TEST(UnWrapBXError, RootCause) {
  EXPECT_EQ(unWrapBXError(nullptr), nullptr);
  auto system = brontavix::PlainError::New("connection refused");
  EXPECT_EQ(unWrapBXError(system), system);

  auto lone = brontavix::newError(brontavix::ResultCode::TIMEOUT, "slow");
  EXPECT_EQ(unWrapBXError(lone), lone);

  auto inner = brontavix::newError(brontavix::ResultCode::NOT_AUTHENTICATED, "inner");
  auto outer = brontavix::newErrorAndWrap(inner, brontavix::ResultCode::SERVER_NOT_AVAILABLE);
  EXPECT_EQ(unWrapBXError(outer), inner);

  auto deep = brontavix::newErrorAndWrap(
      brontavix::newErrorAndWrap(system, brontavix::ResultCode::NETWORK_ERROR),
      brontavix::ResultCode::TIMEOUT);
  EXPECT_EQ(unWrapBXError(deep), system);
}

}  // namespace
}  // namespace vek::client
