// NewClient against the simulated cluster over plain TCP and TLS, on loopback.
#include <gtest/gtest.h>

#include "bxsim/cluster.h"
#include "client/client.h"
#include "client/client_internal.h"
#include "testutil/tls_material.h"

namespace vek::client {
namespace {

// Call this only after AddNodes: it takes the first node of the cluster and reads its port. Only
// that one node becomes a seed, so the client has to discover the rest by itself.
BrontavixConfig configFor(const bxsim::Cluster& cluster, const std::string& tlsName = "") {
  BrontavixConfig config;
  auto node = cluster.Nodes().front();
  config.Seeds = {std::make_shared<HostTLSPort>(HostTLSPort{"127.0.0.1", tlsName, node->Port()})};
  // Equal minimum and maximum pin the TLS tests to exactly TLS 1.2.
  config.TLSProtocolsMinVersion = kTLSv1_2;
  config.TLSProtocolsMaxVersion = kTLSv1_2;
  return config;
}

// The tests add TLS settings or users to the returned value before they build the cluster from it.
bxsim::ClusterOptions options() {
  bxsim::ClusterOptions o;
  bxsim::NamespaceConfig ns;
  ns.name = "test";
  o.namespaces = {ns};
  return o;
}

// Every node of the cluster is found from one seed and answers with the client's policy.
void expectWholeCluster(Client& client, std::size_t size) {
  // A failed ASSERT in this helper leaves only the helper; the calling test goes on with its next
  // statement.
  auto nodes = detail::getNodes(client);
  ASSERT_EQ(nodes.size(), size);
  for (const auto& node : nodes) {
    auto answer = node.RequestInfo({"build"});
    ASSERT_TRUE(answer) << answer.error()->Error();
    EXPECT_EQ(answer->at("build"), "7.0.0.1");
    // No configuration in these tests sets a timeout, so the two seconds must come from NewClient.
    EXPECT_EQ(node.infoPolicy().Timeout, std::chrono::seconds(2));
  }
  auto random = client.getRandomNode();
  ASSERT_TRUE(random) << random.error()->Error();
  EXPECT_FALSE(random->empty());
}

TEST(NewClient, PlainTcpFindsEveryNode) {
  bxsim::Cluster cluster(options());
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(3));
  auto client = NewClient(configFor(cluster));
  ASSERT_TRUE(client) << client.error()->Error();
  expectWholeCluster(**client, 3);
  (*client)->Close();

  // Without any TLS material a seed's TLS name does not turn TLS on.
  auto named = NewClient(configFor(cluster, "bxsim.test"));
  ASSERT_TRUE(named) << named.error()->Error();
  expectWholeCluster(**named, 3);
}

TEST(NewClient, TlsWithOnlyACertificateAuthority) {
  testutil::CertificateAuthority ca;
  auto server = ca.IssueServer("bxsim.test");
  auto o = options();
  // The final false means that the node does not demand a client certificate; the next test passes
  // true together with an authority.
  o.tls = bxsim::TlsSettings{server.certPem, server.keyPem, "", false};
  bxsim::Cluster cluster(o);
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(2));

  auto config = configFor(cluster, "bxsim.test");
  config.RootCA = {ca.CertPem()};
  auto client = NewClient(config);
  ASSERT_TRUE(client) << client.error()->Error();
  expectWholeCluster(**client, 2);

  // Without the authority the server cannot be trusted.
  auto untrusted = configFor(cluster, "bxsim.test");
  // This authority has not signed the server's certificate, so the handshake has no path to a
  // trusted root and NewClient must fail.
  testutil::CertificateAuthority other("other CA");
  untrusted.RootCA = {other.CertPem()};
  EXPECT_FALSE(NewClient(untrusted));
}

TEST(NewClient, ClientCertificateThatTheNodeRequires) {
  testutil::CertificateAuthority ca;
  auto server = ca.IssueServer("bxsim.test");
  auto o = options();
  o.tls = bxsim::TlsSettings{server.certPem, server.keyPem, ca.CertPem(), true};
  bxsim::Cluster cluster(o);
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(2));

  auto config = configFor(cluster, "bxsim.test");
  config.RootCA = {ca.CertPem()};
  // The same configuration is tried before and after Cert and Key are filled in, so the client
  // certificate alone explains the different outcome.
  EXPECT_FALSE(NewClient(config)) << "the node requires a client certificate";

  auto agent = ca.IssueClient("agent");
  config.Cert = agent.certPem;
  config.Key = agent.keyPem;
  auto client = NewClient(config);
  ASSERT_TRUE(client) << client.error()->Error();
  expectWholeCluster(**client, 2);
}

TEST(NewClient, LoginAndItsRefusal) {
  auto o = options();
  o.security = true;
  o.users = {{"agent", "s3cret"}};
  bxsim::Cluster cluster(o);
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(2));

  auto config = configFor(cluster);
  config.User = "agent";
  config.Password = "s3cret";
  auto client = NewClient(config);
  ASSERT_TRUE(client) << client.error()->Error();
  expectWholeCluster(**client, 2);

  // Only the password changes between the two attempts; the user and the cluster stay the same.
  config.Password = "wrong";
  auto refused = NewClient(config);
  ASSERT_FALSE(refused);
  // The refused password must not show up in the error text. Since the password is itself the word
  // "wrong", an error message using that word for another reason would fail here too.
  EXPECT_EQ(refused.error()->Error().find("wrong"), std::string::npos);
}

TEST(NewClient, UnreachableClusterGivesTheRootCause) {
  bxsim::Cluster cluster(options());
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.AddNodes(1));
  // The configuration is built while the node is up and the cluster is stopped afterwards, so the
  // seed names a port that was real but no longer answers.
  auto config = configFor(cluster);
  cluster.Stop();
  auto client = NewClient(config);
  ASSERT_FALSE(client);
  ASSERT_NE(client.error(), nullptr);
  // The innermost cause: nothing wraps it any more.
  EXPECT_EQ(client.error()->Unwrap(), nullptr);
  // Unwrapping returns the same pointer, so NewClient has already reduced the library's error
  // chain to its last link.
  EXPECT_EQ(unWrapBXError(client.error()), client.error());
}

TEST(NewClient, PortOutsideTheTcpRangeIsRefused) {
  BrontavixConfig config;
  // The port is 2^32 + 3000. Cut down to 16 or 32 bits it would become the valid port 3000, so the
  // range check has to come before any narrowing. No cluster runs here, and the error must speak
  // of the port rather than of a failed connection.
  config.Seeds = {std::make_shared<HostTLSPort>(HostTLSPort{"127.0.0.1", "", 4294970296})};
  auto client = NewClient(config);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error()->Error().find("invalid port"), std::string::npos);
}

}  // namespace
}  // namespace vek::client
