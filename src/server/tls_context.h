// The TLS contexts of the HTTP server: made from the certificate, key and client CA files, and
// made again for new connections when one of the files changes on disk or a reload is asked
// for (SIGHUP), so a renewed certificate is served without a restart.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "server/web_config.h"

namespace boost::asio::ssl {
class context;
}

namespace vek::server {

class TlsContextSource {
 public:
  // Makes the first context. Fails with the reason (a file that cannot be read, a certificate
  // or key OpenSSL refuses, a key that does not match the certificate).
  static std::expected<std::shared_ptr<TlsContextSource>, std::string> New(TlsSettings settings);

  // The context a new connection uses. When a file changed since the last call (inode, size or
  // modification time) or RequestReload was called, a new context is made first; when that
  // fails the error is logged once and the previous context goes on serving. Connections keep
  // the context they started with. Any thread.
  std::shared_ptr<boost::asio::ssl::context> ForNewConnection();

  // Makes the next ForNewConnection read the files again even when they look unchanged.
  // Async-signal-safe.
  void RequestReload() { reload_.store(true); }

  const TlsSettings& Settings() const { return settings_; }

 private:
  struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  using Stamps = std::array<FileStamp, 3>;

  explicit TlsContextSource(TlsSettings settings) : settings_(std::move(settings)) {}
  Stamps stamps() const;

  TlsSettings settings_;
  std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  Stamps seen_{};
  std::atomic<bool> reload_{false};
};

// A server context for `settings`: certificate chain and key, protocol versions, and client
// certificate verification. Fails with the reason.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> MakeServerContext(
    const TlsSettings& settings);

}  // namespace vek::server
