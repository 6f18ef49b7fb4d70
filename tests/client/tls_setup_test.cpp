// TLS material of the agent's connection settings, made at test time with the openssl command.
#include "client/tls_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/logger.h"

namespace vek::client {
namespace {

namespace fs = std::filesystem;

// Keys and certificates made once for the whole suite.
class Material : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture, since making RSA keys is slow. The process id
  // in the directory name keeps test processes running at the same time apart.
  static void SetUpTestSuite() {
    dir_ = fs::path(::testing::TempDir()) / ("vek-tls-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // "set -e" ends the script at the first failing command, so the exit status covers all of
    // them. The client key is written in three forms: plain, encrypted in the traditional layout,
    // and encrypted as PKCS#8. "other.key" belongs to no certificate.
    const std::string script =
        "set -e; cd '" + d +
        "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "  -subj /CN=vek-test-ca 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
        "  -subj /CN=agent 2>/dev/null;"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "  -out client.pem -days 2 2>/dev/null;"
        "openssl rsa -in client.key -aes128 -traditional -passout pass:s3cret "
        "  -out legacy.key 2>/dev/null;"
        "openssl pkcs8 -topk8 -in client.key -v2 aes128 -passout pass:s3cret "
        "  -out pkcs8.key 2>/dev/null;"
        "openssl genrsa -out other.key 2048 2>/dev/null;";
    // The script is wrapped in double quotes for the shell, so it may use only single quotes
    // inside; a double quote would end it early.
    ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0);
  }
  // A file that cannot be opened gives an empty string, not an error, so a misspelled name looks
  // like a missing key.
  static std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Static, because SetUpTestSuite is static and gtest makes a new fixture object for each test.
  static fs::path dir_;
};
fs::path Material::dir_;

// Guards the material itself: the cases below depend on these two different encrypted forms, and
// an openssl that wrote another layout would make them test something else.
TEST_F(Material, LegacyKeyHasADekInfoHeader) {
  EXPECT_NE(read("legacy.key").find("DEK-Info:"), std::string::npos);
  EXPECT_NE(read("pkcs8.key").find("ENCRYPTED PRIVATE KEY"), std::string::npos);
}

// The steps fail in a fixed order with their own prefixes: first finding a PEM block in the key,
// then decrypting it, and last matching certificate and key.
TEST_F(Material, LoadServerCertAndKey) {
  const std::string cert = read("client.pem");
  struct Case {
    std::string name, cert, key, pass;
    // Only the prefix is fixed, since the text after it is the underlying cause.
    std::string error;  // prefix of the expected error; empty for success
  } cases[] = {
      {"plain key", cert, read("client.key"), "", ""},
      {"plain key, pass phrase ignored", cert, read("client.key"), "unused", ""},
      {"legacy key, right pass phrase", cert, read("legacy.key"), "s3cret", ""},
      {"only the first block counts", cert, read("client.key") + read("other.key"), "", ""},
      {"no key", cert, "", "", "failed to decode PEM data for key or certificate"},
      {"key not PEM", cert, "garbage", "", "failed to decode PEM data for key or certificate"},
      {"legacy key, wrong pass phrase", cert, read("legacy.key"), "wrong",
       "failed to decrypt PEM Block: `"},
      {"legacy key, empty pass phrase", cert, read("legacy.key"), "",
       "failed to decrypt PEM Block: `"},
      {"PKCS#8-encrypted key is passed on as is", cert, read("pkcs8.key"), "s3cret",
       "failed to add certificate and key to the pool: `"},
      {"key of another certificate", cert, read("other.key"), "",
       "failed to add certificate and key to the pool: `"},
      {"certificate not PEM", "not a certificate", read("client.key"), "",
       "failed to add certificate and key to the pool: `"},
  };
  for (const auto& c : cases) {
    // In "only the first block counts" the unrelated key comes second; picking it up would break
    // the match with the certificate. A PKCS#8-encrypted key is not decrypted here, so it fails at
    // the matching step even with the right pass phrase.
    auto got = loadServerCertAndKey(c.cert, c.key, c.pass);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().certPem, c.cert);
      // The key handed on is never encrypted.
      EXPECT_EQ(got->front().keyPem.find("ENCRYPTED"), std::string::npos) << c.name;
      // The pattern leaves out the start of the line, so it fits both "BEGIN PRIVATE KEY" and
      // "BEGIN RSA PRIVATE KEY".
      EXPECT_NE(got->front().keyPem.find("PRIVATE KEY-----"), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
      // Errors may end up in logs, so neither the right nor the wrong pass phrase may appear in
      // them.
      EXPECT_EQ(got.error().find("s3cret"), std::string::npos);
      EXPECT_EQ(got.error().find("wrong"), std::string::npos);
    }
  }
}

TEST_F(Material, NewTLSConfig) {
  BrontavixConfig none;
  none.Seeds = {std::make_shared<HostTLSPort>(HostTLSPort{"h", "tls-name", 4333})};
  // The result has three outcomes: an error, success without a TLS configuration, and success with
  // one. That is why the outer result and has_value() are checked separately.
  auto plain = newTLSConfig(none);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value()) << "no TLS material means no TLS, even with TLS names";

  BrontavixConfig caOnly;
  // The second entry is no certificate, yet the call must still succeed with the first one.
  caOnly.RootCA = {read("ca.pem"), "not a certificate"};
  caOnly.TLSProtocolsMinVersion = kTLSv1_2;
  caOnly.TLSProtocolsMaxVersion = kTLSv1_2;
  auto withCa = newTLSConfig(caOnly);
  ASSERT_TRUE(withCa) << withCa.error();
  EXPECT_TRUE(withCa->has_value());

  // Starts from the authority-only settings and adds a certificate with an encrypted key, so the
  // pass phrase has to reach the decryption step.
  BrontavixConfig mutual = caOnly;
  mutual.Cert = read("client.pem");
  mutual.Key = read("legacy.key");
  mutual.KeyPass = "s3cret";
  auto withCert = newTLSConfig(mutual);
  ASSERT_TRUE(withCert) << withCert.error();
  EXPECT_TRUE(withCert->has_value());
}

// Thrown in place of ending the process; it carries the exit code to the test.
struct ExitCalled {
  int code;
};

TEST_F(Material, BadClientKeyIsFatal) {
  // The exit function throws, so control leaves newTLSConfig at the point where the process would
  // have ended. The logger is shared by the whole process, so the replacement must be undone by
  // Reset() below.
  log::Default().SetExitFunc([](int code) { throw ExitCalled{code}; });
  BrontavixConfig config;
  config.Cert = read("client.pem");
  config.Key = read("legacy.key");  // no pass phrase
  ::testing::internal::CaptureStderr();
  try {
    (void)newTLSConfig(config);
    // Reached only if newTLSConfig returns, that is, if a bad key was not treated as fatal.
    ADD_FAILURE() << "expected the process to end";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 1);
  }
  // Ends the capture as well, so it comes before the checks; their own messages then reach the
  // real stderr.
  std::string err = ::testing::internal::GetCapturedStderr();
  log::Default().Reset();
  EXPECT_NE(err.find("failed to decrypt PEM Block: `"), std::string::npos) << err;
}

TEST(NewClientPolicy, AgentValues) {
  using namespace std::chrono_literals;
  BrontavixConfig config;
  config.User = "u";
  config.Password = "p";
  config.AuthMode = 2;
  // User, password and authentication mode come from the configuration; the other values checked
  // here are set without any matching setting in it.
  auto policy = newClientPolicy(config);
  ASSERT_TRUE(policy);
  // The number 2 in the configuration stands for PKI.
  EXPECT_EQ(policy->AuthMode, brontavix::AuthMode::PKI);
  EXPECT_EQ(policy->User, "u");
  EXPECT_EQ(policy->Password, "p");
  EXPECT_EQ(policy->Timeout, 5s);
  EXPECT_EQ(policy->IdleTimeout, 0s);
  EXPECT_EQ(policy->LoginTimeout, 10s);
  EXPECT_EQ(policy->ConnectionQueueSize, 100);
  EXPECT_EQ(policy->OpeningConnectionThreshold, 0);
  EXPECT_TRUE(policy->FailIfNotConnected);
  EXPECT_EQ(policy->TendInterval, 60s);
  EXPECT_TRUE(policy->LimitConnectionsToQueueSize);
  EXPECT_FALSE(policy->IgnoreOtherSubnetAliases);
  EXPECT_EQ(policy->MaxErrorRate, 100);
  EXPECT_EQ(policy->ErrorRateWindow, 1);
  EXPECT_FALSE(policy->SeedOnlyCluster);
  // The configuration has no certificates or keys, so the policy carries no TLS configuration.
  EXPECT_FALSE(policy->TlsConfig.has_value());
  EXPECT_EQ(policy->ClusterName, "");
  EXPECT_EQ(policy->MinConnectionsPerNode, 0);
  EXPECT_FALSE(policy->RackAware);
}

// An empty TLS name and a port of 0 are left out together with their colon. A list gets brackets
// only when it is empty or has several entries; a single host is shown bare.
TEST(HostTLSPort, DisplayTexts) {
  struct Case {
    HostTLSPort host;
    std::string want;
  } cases[] = {
      {{"10.0.0.1", "", 0}, "10.0.0.1"},
      {{"10.0.0.1", "", 3000}, "10.0.0.1:3000"},
      {{"node1", "tls1", 4333}, "node1:tls1:4333"},
      {{"node1", "tls1", 0}, "node1:tls1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.host.String(), c.want);
  HostTLSPortSlice none;
  EXPECT_EQ(String(none), "[]");
  HostTLSPortSlice one{std::make_shared<HostTLSPort>(HostTLSPort{"10.0.0.1", "", 3000})};
  EXPECT_EQ(String(one), "10.0.0.1:3000");
  one.push_back(std::make_shared<HostTLSPort>(HostTLSPort{"10.0.0.2", "", 3000}));
  EXPECT_EQ(String(one), "[10.0.0.1:3000, 10.0.0.2:3000]");
  // Version 1.0 is written without its minor number, unlike the two after it.
  EXPECT_EQ(TLSProtocolString(kTLSv1_0), "TLSV1");
  EXPECT_EQ(TLSProtocolString(kTLSv1_1), "TLSV1.1");
  EXPECT_EQ(TLSProtocolString(kTLSv1_2), "TLSV1.2");
}

}  // namespace
}  // namespace vek::client
