// TLS and client policy set-up from the agent's connection settings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "brontavix/client_policy.h"
#include "brontavix/tls_config.h"
#include "client/connection_config.h"

namespace vek::client {

// The trusted roots: the operating system's (when they can be loaded) plus every PEM
// certificate of the given entries; an entry without a valid certificate adds nothing. The
// configured authorities are added to the system roots, never used instead of them.
struct CertPool {
  bool systemRoots = true;
  std::vector<std::string> pem;  // one entry per source, as given
};
CertPool loadCACerts(const std::vector<std::string>& certsBytes);

// A client certificate with its unencrypted private key, both PEM.
struct ClientCertificate {
  std::string certPem;
  std::string keyPem;
};

// Takes the first PEM block of the key data, decrypts it with the pass phrase when it carries
// a "DEK-Info" header, and checks that it forms a pair with the certificate. Returns a list
// of one certificate, or the error text (in the order of those checks):
// "failed to decode PEM data for key or certificate", "failed to decrypt PEM Block: `...`",
// "failed to encode PEM data for key or certificate",
// "failed to add certificate and key to the pool: `...`". No text holds the pass phrase.
std::expected<std::vector<ClientCertificate>, std::string> loadServerCertAndKey(
    const std::string& certFileBytes, const std::string& keyFileBytes,
    const std::string& keyPassBytes);

// The TLS client configuration of the settings: none without any CA, certificate or key
// (the client then connects without TLS, even to hosts with a TLS name). A certificate or key
// that cannot be loaded is fatal: logged at fatal level, ending the process with status 1.
// Returns an error text when the TLS context cannot be built.
std::expected<std::optional<brontavix::TlsConfig>, std::string> newTLSConfig(
    const BrontavixConfig& config);

// The client policy of the agent: the settings' user, password and mode, a 5 s timeout, a 10 s
// login timeout, a 60 s tend interval, the TLS configuration. Returns newTLSConfig's error.
std::expected<brontavix::ClientPolicy, std::string> newClientPolicy(const BrontavixConfig& config);

}  // namespace vek::client
