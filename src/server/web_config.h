// The web configuration file of the HTTP server: TLS and basic authentication, in the YAML
// layout that Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.crt            # PEM certificate chain
//     key_file: server.key             # PEM private key, not encrypted
//     client_auth_type: RequireAndVerifyClientCert   # or NoClientCert, VerifyClientCertIfGiven
//     client_ca_file: clients-ca.crt   # the CAs client certificates are verified against
//     min_version: TLS12               # TLS12 (default) or TLS13; max_version likewise
//     cipher_suites:                   # TLS 1.2 suites by their IANA names, in order of
//       - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256   # preference; default: AEAD suites with
//                                      # forward secrecy only (TLS 1.3 suites are not chosen)
//   basic_auth_users:
//     alice: $2y$10$...                # bcrypt hashes ($2a$, $2b$ or $2y$)
//
// Relative file names are taken from the configuration file's directory.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::server {

class BasicAuth;
class TlsContextSource;

// Which client certificates a TLS server asks for and accepts.
enum class ClientAuth {
  kNone,              // NoClientCert: none asked for
  kVerifyIfGiven,     // VerifyClientCertIfGiven: optional, verified against the CAs when sent
  kRequireAndVerify,  // RequireAndVerifyClientCert: required and verified
};

// TLS protocol versions, by their OpenSSL numbers.
inline constexpr int kTls12 = 0x0303;
inline constexpr int kTls13 = 0x0304;

struct TlsSettings {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::filesystem::path clientCaFile;  // empty without client certificates
  ClientAuth clientAuth = ClientAuth::kNone;
  int minVersion = kTls12;
  int maxVersion = 0;  // 0: the newest the library has
  // TLS 1.2 suites by their OpenSSL names, in order of preference; empty: kDefaultTls12Suites.
  std::vector<std::string> cipherSuites;
};

// The TLS 1.2 suites served without cipher_suites: ECDHE key exchange and AEAD ciphers only.
// Fixed text: the default of cipher_suites
inline constexpr const char* kDefaultTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct WebConfig {
  std::optional<TlsSettings> tls;            // none: plain HTTP
  std::map<std::string, std::string> users;  // user name -> bcrypt hash; empty: no auth
  bool empty = false;                        // the file holds nothing at all
  bool usersGiven = false;                   // basic_auth_users is in the file (perhaps empty)
};

// Parses the file's YAML text. `baseDir` resolves relative file names. Errors name the key:
// an unknown or unsupported key, a value of the wrong kind, a TLS section without cert_file or
// key_file, an unknown client_auth_type or version, a client_ca_file without a verifying
// client_auth_type (and the reverse), a hash that is not bcrypt or costs more than
// kMaxBcryptCost, a cipher suite without encryption or without authentication of the server.
// Files are not opened here.
std::expected<WebConfig, std::string> ParseWebConfig(std::string_view yaml,
                                                     const std::filesystem::path& baseDir);

// Reads and parses `path`. Errors start with `web config file "<path>": `.
std::expected<WebConfig, std::string> LoadWebConfig(const std::string& path);

// Whether `hash` is a bcrypt hash text libcrypt takes: "$2a$", "$2b$" or "$2y$", a two-digit
// cost from 04 to 31, "$" and 53 characters of the bcrypt alphabet.
bool IsBcryptHash(std::string_view hash);
// The cost of a bcrypt hash text (IsBcryptHash), 0 for any other text.
int BcryptCost(std::string_view hash);

// The bcrypt costs basic_auth_users takes: above kHighBcryptCost a warning at start (each check
// takes about a second or more on a common core), above kMaxBcryptCost a refusal (every unknown
// user is checked at the dearest cost, so one cost-31 hash would hold a check thread for days).
inline constexpr int kHighBcryptCost = 14;
inline constexpr int kMaxBcryptCost = 16;

// What the server needs from a web configuration file: the TLS contexts and the users.
struct WebSecurity {
  std::shared_ptr<TlsContextSource> tls;  // null: plain HTTP
  std::shared_ptr<BasicAuth> auth;        // null: every client is served
};

// LoadWebConfig, then the TLS context made from the certificate and key (so a file that cannot
// be read or a key that does not match fails here) and the user table. Errors as
// LoadWebConfig's, with the same prefix. Warns (and goes on) when the file leaves the API open
// although it was meant to close it (an empty file, an empty basic_auth_users), when basic
// authentication runs without TLS, when the key file can be read by group or others, and when
// the web configuration file can be written by group or others.
std::expected<WebSecurity, std::string> LoadWebSecurity(const std::string& path);

}  // namespace vek::server
