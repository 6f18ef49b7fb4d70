/*
 * Turns the connection settings into a client policy with an optional TLS configuration.
 * newClientPolicy sets fixed limits and calls newTLSConfig, which gathers the extra roots and,
 * when a certificate or key is set, has loadServerCertAndKey check the pair. The key is decoded,
 * decrypted if needed, written back as PEM and parsed again, so the text handed on is the one that
 * was checked. OpenSSL's error queue is emptied on failure, so that old entries do not show up in
 * later messages.
 */
#include "client/tls_setup.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "log/logger.h"

namespace vek::client {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
template <class T>
using OsslPtr = std::unique_ptr<T, OpenSslFree>;

// BIO_new_mem_buf does not copy: the BIO reads straight from the string, which must therefore
// outlive it.
BioPtr readBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The reason of the last OpenSSL error, cleared afterwards.
std::string lastError(std::string_view fallback) {
  // The newest queue entry is read before the queue is emptied; the reverse order would always
  // give the fallback.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : std::string(fallback);
}

// Hands out the pass phrase; an empty one fails at once instead of prompting on a terminal.
int passphrase(char* buf, int size, int, void* userdata) {
  // userdata is the address of the pass string given to PEM_do_header. A phrase of exactly size
  // bytes fits; a longer one is refused, not cut. The length is returned, so no closing zero is
  // needed.
  const auto* pass = static_cast<const std::string*>(userdata);
  if (pass->empty() || static_cast<int>(pass->size()) > size) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// Never asks: a key that still needs a pass phrase fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

CertPool loadCACerts(const std::vector<std::string>& certsBytes) {
  CertPool pool;
  // Entries are not parsed here; only empty ones are dropped.
  for (const auto& entry : certsBytes) {
    if (!entry.empty()) pool.pem.push_back(entry);
  }
  return pool;
}

// Fixed text: the key and certificate error messages
std::expected<std::vector<ClientCertificate>, std::string> loadServerCertAndKey(
    const std::string& certFileBytes, const std::string& keyFileBytes,
    const std::string& keyPassBytes) {
  // 1. The first PEM block of the key data.
  BioPtr keyIn = readBio(keyFileBytes);
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long length = 0;
  if (PEM_read_bio(keyIn.get(), &rawName, &rawHeader, &rawData, &length) != 1) {
    ERR_clear_error();
    return std::unexpected("failed to decode PEM data for key or certificate");
  }
  OsslPtr<char> name(rawName);
  OsslPtr<char> header(rawHeader);
  OsslPtr<unsigned char> data(rawData);

  // 2. Legacy PEM encryption: decrypt in place; the block then has no headers.
  if (std::strstr(header.get(), "DEK-Info") != nullptr) {
    EVP_CIPHER_INFO cipher;
    std::string pass = keyPassBytes;
    // PEM_do_header overwrites data with the plain bytes and updates length, so later steps must
    // use the new length. An empty pass phrase makes the callback return -1, which ends here.
    if (PEM_get_EVP_CIPHER_INFO(header.get(), &cipher) != 1 ||
        PEM_do_header(&cipher, data.get(), &length, passphrase, &pass) != 1) {
      return std::unexpected(
          fmt::format("failed to decrypt PEM Block: `{}`", lastError("decryption failed")));
    }
  }

  // 3. Back to PEM text.
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  // The block name is kept so that the key is parsed as the same type again; the empty header
  // drops the encryption lines, which no longer fit the plain data.
  if (!keyOut || PEM_write_bio(keyOut.get(), name.get(), "", data.get(), length) <= 0) {
    ERR_clear_error();
    return std::unexpected("failed to encode PEM data for key or certificate");
  }
  char* text = nullptr;
  long textLength = BIO_get_mem_data(keyOut.get(), &text);
  std::string keyPem(text, static_cast<std::size_t>(textLength));
  // Wipes the decoded key only after its PEM copy exists; done earlier, zeros would be encoded.
  OPENSSL_cleanse(data.get(), static_cast<std::size_t>(length));

  // 4. The certificate and the key must form a pair.
  auto pairFailure = [](std::string_view why) {
    return std::unexpected(fmt::format("failed to add certificate and key to the pool: `{}`", why));
  };
  BioPtr certIn = readBio(certFileBytes);
  X509Ptr cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return pairFailure("failed to find any PEM data in certificate input");
  }
  BioPtr keyBack = readBio(keyPem);
  // A PKCS#8 "ENCRYPTED PRIVATE KEY" block has no DEK-Info header, so it arrives here still
  // encrypted and noPassphrase makes the load fail. With a null callback OpenSSL would prompt on
  // the terminal.
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBack.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return pairFailure("failed to parse private key");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return pairFailure("private key does not match public key");
  }
  // The certificate text is returned whole: certificates after the first are kept, though only the
  // first was compared with the key.
  return std::vector<ClientCertificate>{{certFileBytes, std::move(keyPem)}};
}

std::expected<std::optional<brontavix::TlsConfig>, std::string> newTLSConfig(
    const BrontavixConfig& config) {
  // KeyPass alone does not turn TLS on, but a RootCA list holding one empty string does, with the
  // system roots only.
  if (config.RootCA.empty() && config.Cert.empty() && config.Key.empty()) {
    return std::optional<brontavix::TlsConfig>();
  }
  brontavix::TlsSettings settings;
  CertPool roots = loadCACerts(config.RootCA);
  settings.UseSystemRoots = roots.systemRoots;
  settings.RootCAs = std::move(roots.pem);
  // Either one is enough to enter, so a certificate without a key fails to load instead of being
  // ignored.
  if (!config.Cert.empty() || !config.Key.empty()) {
    auto certs = loadServerCertAndKey(config.Cert, config.Key, config.KeyPass);
    if (!certs) {
      // Fixed text
      log::Fatal("{}", certs.error());
      return std::unexpected(certs.error());  // reached only when the exit is intercepted
    }
    settings.Cert = certs->front().certPem;
    settings.Key = certs->front().keyPem;
  }
  settings.MinVersion = config.TLSProtocolsMinVersion;
  settings.MaxVersion = config.TLSProtocolsMaxVersion;
  auto tls = brontavix::TlsConfig::New(settings);
  if (!tls) return std::unexpected(tls.error()->Error());
  return std::optional<brontavix::TlsConfig>(std::move(*tls));
}

std::expected<brontavix::ClientPolicy, std::string> newClientPolicy(const BrontavixConfig& config) {
  using namespace std::chrono_literals;
  brontavix::ClientPolicy policy = brontavix::NewClientPolicy();
  policy.AuthMode = static_cast<brontavix::AuthMode>(config.AuthMode);
  policy.User = config.User;
  policy.Password = config.Password;
  policy.Timeout = 5s;
  policy.IdleTimeout = 0s;
  policy.LoginTimeout = 10s;
  policy.ConnectionQueueSize = 100;
  policy.OpeningConnectionThreshold = 0;
  policy.FailIfNotConnected = true;
  policy.TendInterval = 60s;
  policy.LimitConnectionsToQueueSize = true;
  policy.IgnoreOtherSubnetAliases = false;
  policy.MaxErrorRate = 100;
  policy.ErrorRateWindow = 1;
  policy.SeedOnlyCluster = false;
  auto tls = newTLSConfig(config);
  if (!tls) return std::unexpected(tls.error());
  policy.TlsConfig = std::move(*tls);
  return policy;
}

}  // namespace vek::client
