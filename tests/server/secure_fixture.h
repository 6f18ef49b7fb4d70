// Test material for the secured server: bcrypt hashes made with libcrypt, a scratch directory
// with a test CA, a server certificate for localhost/127.0.0.1 and client certificates, and a
// web configuration file over them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testutil/basic_credentials.h"
#include "testutil/tls_material.h"

namespace vek::server::testing {

using testutil::BcryptHash;

// A directory of its own per test, removed at the end.
class ScratchFiles {
 public:
  ScratchFiles() {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("vek-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~ScratchFiles() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Write(const std::string& name, const std::string& text) const {
    return testutil::WriteFile(dir_ / name, text);
  }

 private:
  std::filesystem::path dir_;
};

// A CA with a server certificate and a client certificate written as ca.pem, server.pem,
// server.key, client.pem and client.key; a second CA's client as other.pem/other.key.
struct TlsFiles {
  explicit TlsFiles(const ScratchFiles& files) {
    server = ca.IssueServer("localhost");
    client = ca.IssueClient("scraper");
    stranger = otherCa.IssueClient("scraper");
    files.Write("ca.pem", ca.CertPem());
    files.Write("server.pem", server.certPem);
    files.Write("server.key", server.keyPem);
    files.Write("client.pem", client.certPem);
    files.Write("client.key", client.keyPem);
    files.Write("other.pem", stranger.certPem);
    files.Write("other.key", stranger.keyPem);
  }
  testutil::CertificateAuthority ca{"vek test CA"};
  testutil::CertificateAuthority otherCa{"another CA"};
  testutil::CertAndKey server, client, stranger;
};

}  // namespace vek::server::testing
