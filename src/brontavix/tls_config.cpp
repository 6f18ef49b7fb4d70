/*
 * Builds an OpenSSL client context from PEM texts and protocol limits. Trusted roots come first,
 * then the optional client certificate with its chain and key, then the version range. A unique
 * pointer owns the context throughout, so an early error return frees it; only a complete context
 * is handed over to the shared pointer inside TlsConfig.
 */
#include "brontavix/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "brontavix/openssl_util.h"

namespace brontavix {
namespace {

// Pass phrase callback: hands out the configured pass phrase; an empty one fails at once
// instead of prompting on the terminal.
int passwordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  // A phrase longer than OpenSSL's buffer is refused rather than cut. No terminating zero is
  // written, because the returned length tells OpenSSL how much to read.
  if (pass == nullptr || pass->empty() || static_cast<int>(pass->size()) > size) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// The BIO reads straight from the string's memory without copying, so `data` must outlive it and
// stay unchanged.
BioPtr memoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

// Fixed text: the error messages of the TLS settings
std::expected<TlsConfig, Error> TlsConfig::New(const TlsSettings& settings) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(newCommonError(opensslError("SSL_CTX_new")));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (settings.UseSystemRoots) {
    // Without system roots the set starts empty; that is not an error.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
  }
  // The context keeps ownership of the store. Certificates added here join the system roots, if
  // those were loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const std::string& pem : settings.RootCAs) {
    if (pem.empty()) continue;
    BioPtr bio = memoryBio(pem);
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      // The store takes its own reference, so cert can release its one at the end of each pass.
      X509_STORE_add_cert(store, cert.get());  // a duplicate is harmless
    }
    // Reading past the last certificate leaves an entry in OpenSSL's per-thread error queue; left
    // there, it could be mistaken for the cause of a later failure.
    ERR_clear_error();
  }

  // Either setting alone enters this block, so a key without a certificate fails at reading the
  // certificate.
  if (!settings.Cert.empty() || !settings.Key.empty()) {
    BioPtr certBio = memoryBio(settings.Cert);
    X509Ptr leaf{PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)};
    if (!leaf) return std::unexpected(newCommonError(opensslError("reading client certificate")));
    if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
      return std::unexpected(newCommonError(opensslError("using client certificate")));
    }
    while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
      SSL_CTX_add0_chain_cert(ctx.get(), extra);  // takes ownership
    }
    ERR_clear_error();
    BioPtr keyBio = memoryBio(settings.Key);
    // The callback receives this string through a void pointer and casts it back, so the type here
    // and there must agree.
    std::string pass = settings.KeyPassword;
    EvpPkeyPtr key{PEM_read_bio_PrivateKey(keyBio.get(), nullptr, passwordCallback, &pass)};
    if (!key) return std::unexpected(newCommonError(opensslError("reading client key")));
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return std::unexpected(newCommonError(opensslError("client certificate and key")));
    }
  }

  if (settings.MinVersion != 0 &&
      SSL_CTX_set_min_proto_version(ctx.get(), settings.MinVersion) != 1) {
    return std::unexpected(newCommonError(opensslError("setting lowest TLS version")));
  }
  if (settings.MaxVersion != 0 &&
      SSL_CTX_set_max_proto_version(ctx.get(), settings.MaxVersion) != 1) {
    return std::unexpected(newCommonError(opensslError("setting highest TLS version")));
  }
  return TlsConfig(std::shared_ptr<ssl_ctx_st>(ctx.release(), &SSL_CTX_free));
}

}  // namespace brontavix
