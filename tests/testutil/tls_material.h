// Test-time TLS material: a fresh certificate authority and certificates it signs, made with the
// OpenSSL API (EC P-256 keys, so making them is fast). Nothing is read from or written to disk
// unless WriteFile is used. Failures throw std::runtime_error (test code only).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vek::testutil {

struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};

struct CertOptions {
  std::string commonName;
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries, e.g. "127.0.0.1"
  bool serverAuth = true;                // extended key usage: server (true) or client (false)
  // Validity relative to now; a negative end makes an already expired certificate.
  std::chrono::hours notBefore{-1};
  std::chrono::hours notAfter{24 * 30};
};

class CertificateAuthority {
 public:
  // A new self-signed CA named `name`.
  explicit CertificateAuthority(const std::string& name = "vek test CA");
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  const std::string& CertPem() const { return certPem_; }
  // A certificate signed by this CA.
  CertAndKey Issue(const CertOptions& options) const;
  // Server certificate for `dnsName` (also valid for 127.0.0.1 and ::1 when `withLoopbackIps`).
  CertAndKey IssueServer(const std::string& dnsName, bool withLoopbackIps = true) const;
  // Client certificate whose common name is `user`.
  CertAndKey IssueClient(const std::string& user) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPem_;
};

// Writes `text` to `path` (replacing it) and returns the path; throws on failure.
std::filesystem::path WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace vek::testutil
