// TlsConfig: the TLS client settings shared by every connection of a client.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "brontavix/error.h"

struct ssl_ctx_st;

namespace brontavix {

// TLS protocol numbers as they appear on the wire.
inline constexpr std::uint16_t kTLS10 = 0x0301;
inline constexpr std::uint16_t kTLS11 = 0x0302;
inline constexpr std::uint16_t kTLS12 = 0x0303;
inline constexpr std::uint16_t kTLS13 = 0x0304;

// What a TLS client configuration is made of. A plain value.
struct TlsSettings {
  // Start from the operating system's trusted roots (when they cannot be loaded, from none).
  bool UseSystemRoots = true;
  // PEM data of further trusted authorities, one entry per source; entries without a valid
  // certificate add nothing.
  std::vector<std::string> RootCAs;
  // PEM client certificate (chain) and its private key; both empty for none.
  std::string Cert;
  std::string Key;
  // Pass phrase of an encrypted key (also legacy PEM encryption); an empty one never prompts.
  std::string KeyPassword;
  // Lowest and highest protocol version (kTLS10 ...); 0 leaves OpenSSL's default.
  std::uint16_t MinVersion = 0;
  std::uint16_t MaxVersion = 0;
};

// A TLS client configuration: trusted roots, optional client certificate and protocol range,
// certificate verification always on. The server name is set per connection from the host's
// TLS name. Copies share one immutable OpenSSL context, so a TlsConfig may be used by any number
// of threads at once.
class TlsConfig {
 public:
  // Builds the configuration. Fails with a COMMON_ERROR when the client certificate or key
  // cannot be read, do not match, or the protocol range cannot be set.
  static std::expected<TlsConfig, Error> New(const TlsSettings& settings);

  // The shared OpenSSL context (never null).
  ssl_ctx_st* context() const { return ctx_.get(); }

 private:
  explicit TlsConfig(std::shared_ptr<ssl_ctx_st> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<ssl_ctx_st> ctx_;
};

}  // namespace brontavix
