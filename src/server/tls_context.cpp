// Server TLS contexts and their reload when the files change.
#include "server/tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>

#include "log/logger.h"

namespace vek::server {
namespace {

namespace ssl = boost::asio::ssl;

// The queued OpenSSL errors as one text (the queue is emptied).
// Fixed text: the fallback error text
std::string opensslErrors() {
  std::string text;
  // ERR_get_error takes the oldest entry first and returns 0 once the queue is empty, so the
  // causes are listed in the order they were raised.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

// A file must be there and readable before OpenSSL is asked, for a plainer message.
std::expected<void, std::string> readable(const std::filesystem::path& path, std::string_view key) {
  // Opening the file, rather than only looking it up, also catches missing read permission, and
  // errno then gives the reason.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Fixed text
    return std::unexpected(fmt::format("{} \"{}\": {}", key, path.string(), std::strerror(errno)));
  }
  std::fclose(f);
  return {};
}

// A key protected by a pass phrase is refused instead of prompting on the terminal.
int noPassPhrase(char*, int, int, void*) { return 0; }

}  // namespace

// Fixed text: the configuration keys and the error messages
std::expected<std::shared_ptr<ssl::context>, std::string> MakeServerContext(
    const TlsSettings& settings) {
  for (auto [path, key] :
       {std::pair{&settings.certFile, "cert_file"}, std::pair{&settings.keyFile, "key_file"},
        std::pair{&settings.clientCaFile, "client_ca_file"}}) {
    // An empty path means the file is not configured, so a server without client certificates
    // passes this check.
    if (path->empty()) continue;
    if (auto ok = readable(*path, key); !ok) return std::unexpected(ok.error());
  }
  // The error queue belongs to the thread; entries left by earlier work would otherwise show up in
  // the messages below.
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, settings.minVersion);
  SSL_CTX_set_max_proto_version(ctx, settings.maxVersion);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Must be set before the key is loaded, since loading is what calls it.
  SSL_CTX_set_default_passwd_cb(ctx, noPassPhrase);
  std::string suites = kDefaultTls12Suites;
  if (!settings.cipherSuites.empty()) {
    suites.clear();
    // The separator is left out before the first suite, so "A" and "B" become "A:B".
    for (const auto& suite : settings.cipherSuites) suites += (suites.empty() ? "" : ":") + suite;
  }
  // This list governs TLS 1.2 and below; OpenSSL configures the TLS 1.3 suites separately, so they
  // keep their defaults here.
  if (SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1) {
    return std::unexpected(
        fmt::format("cipher_suites: none of the suites can be served: {}", opensslErrors()));
  }
  // The certificate goes in before the key, so that loading the key can already detect a mismatch
  // between the two.
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1) {
    return std::unexpected(
        fmt::format("cert_file \"{}\": {}", settings.certFile.string(), opensslErrors()));
  }
  const bool keyTaken =
      SSL_CTX_use_PrivateKey_file(ctx, settings.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  // Peeking leaves the error queued for opensslErrors. A mismatch falls through to the next check,
  // whose message names both files.
  if (!keyTaken && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    return std::unexpected(
        fmt::format("key_file \"{}\": {}", settings.keyFile.string(), opensslErrors()));
  }
  if (!keyTaken || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(fmt::format("key_file \"{}\" does not match cert_file \"{}\": {}",
                                       settings.keyFile.string(), settings.certFile.string(),
                                       opensslErrors()));
  }
  if (settings.clientAuth != ClientAuth::kNone) {
    const char* ca = settings.clientCaFile.c_str();
    // These names are what the server sends clients as acceptable issuers; the verify locations
    // loaded next are what certificates are checked against. Both come from the same file.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca);
    if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1 || names == nullptr) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      return std::unexpected(fmt::format("client_ca_file \"{}\": {}",
                                         settings.clientCaFile.string(), opensslErrors()));
    }
    SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
    // On its own this flag requests a certificate and still admits a client that sends none, but
    // one that is sent must verify.
    int mode = SSL_VERIFY_PEER;
    if (settings.clientAuth == ClientAuth::kRequireAndVerify) {
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    // Resumed sessions carry the verified client; OpenSSL refuses to resume without this.
    static constexpr unsigned char kSessionContext[] = "vek";
    // The length leaves out the terminating zero: 3 bytes.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  }
  return context;
}

std::expected<std::shared_ptr<TlsContextSource>, std::string> TlsContextSource::New(
    TlsSettings settings) {
  std::shared_ptr<TlsContextSource> source(new TlsContextSource(std::move(settings)));
  // Stamped before the files are read: a change during loading then differs from seen_ and
  // triggers a reload on a later call.
  source->seen_ = source->stamps();
  auto context = MakeServerContext(source->settings_);
  if (!context) return std::unexpected(context.error());
  source->current_ = std::move(*context);
  return source;
}

TlsContextSource::Stamps TlsContextSource::stamps() const {
  Stamps out{};
  const std::filesystem::path* paths[] = {&settings_.certFile, &settings_.keyFile,
                                          &settings_.clientCaFile};
  for (std::size_t i = 0; i < out.size(); ++i) {
    struct stat st {};
    // A missing file keeps the default stamp, so its disappearance or return counts as a change.
    if (paths[i]->empty() || ::stat(paths[i]->c_str(), &st) != 0) continue;
    out[i] = FileStamp{
        true, st.st_ino, st.st_size,
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

std::shared_ptr<ssl::context> TlsContextSource::ForNewConnection() {
  Stamps now = stamps();
  std::lock_guard lock(mutex_);
  // Cleared before the files are read, so a request arriving during the reload stays set for the
  // next call.
  const bool asked = reload_.exchange(false);
  if (now == seen_ && !asked) return current_;
  // Recorded even if the load below fails; otherwise each new connection would retry the same bad
  // files and log again.
  seen_ = now;
  auto context = MakeServerContext(settings_);
  if (!context) {
    // Fixed text
    log::Error("Unable to reload the TLS certificate, serving the previous one: {}",
               context.error());
    return current_;
  }
  current_ = std::move(*context);
  // Fixed text
  log::Info("TLS certificate loaded from {}", settings_.certFile.string());
  return current_;
}

}  // namespace vek::server
