/*
 * Builds a server SSL_CTX from PEM texts in memory and reads the client's name from a finished
 * handshake. MakeServerContext loads the certificate and its chain, then the key, then the client
 * CAs, and stops at the first bad input with the text from TakeOpenSslErrors. OpenSSL's per-thread
 * error queue is shared by all these steps, so it is cleared where a step leaves an expected error
 * behind.
 */
#include "bxsim/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace bxsim {
namespace {

// These deleters let unique_ptr release OpenSSL handles on every early return below.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads the string's own bytes without copying them, so `text` must outlive it.
BioPtr memBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never prompts: an encrypted key fails instead of asking on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

// Joins the entries oldest first with "; ". ERR_get_error removes what it returns, so a second
// call in a row gives an empty string.
std::string TakeOpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::expected<std::shared_ptr<SSL_CTX>, std::string> MakeServerContext(const TlsSettings& s) {
  // Drops leftovers from earlier calls on this thread, so that a failure message speaks only of
  // this context.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected("cannot create TLS context: " + TakeOpenSslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Partial writes let SSL_write_ex succeed once some of the data is out; the loop in
  // ServerStream::WriteAll then sends the rest.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  BioPtr certBio = memBio(s.certPem);
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) return std::unexpected("server certificate: " + TakeOpenSslErrors());
  // The context takes its own reference, so `leaf` may be freed at the end of this function.
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    return std::unexpected("server certificate: " + TakeOpenSslErrors());
  }
  // Any further certificates in the text form the chain sent to clients.
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)) {
    // The add0 call takes over `extra` on success, so it is freed here only on failure; freeing it
    // in both cases would release it twice.
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return std::unexpected("certificate chain: " + TakeOpenSslErrors());
    }
  }
  ERR_clear_error();  // the end of the PEM text leaves a "no start line" error behind

  BioPtr keyBio = memBio(s.keyPem);
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return std::unexpected("server key: " + TakeOpenSslErrors());
  // The certificate has to be loaded by now, because the check compares the key with it.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected("server key does not match the certificate: " + TakeOpenSslErrors());
  }

  if (!s.clientCaPem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    BioPtr caBio = memBio(s.clientCaPem);
    int added = 0;
    while (X509* ca = PEM_read_bio_X509(caBio.get(), nullptr, noPassphrase, nullptr)) {
      const int ok = X509_STORE_add_cert(store, ca);
      // Unlike the chain call above, the store holds its own reference, so `ca` is freed whether
      // or not it was added.
      X509_free(ca);
      if (ok != 1) return std::unexpected("client CA: " + TakeOpenSslErrors());
      ++added;
    }
    ERR_clear_error();
    // PEM text without a certificate ends the loop just as a normal end does, so only the count
    // tells them apart.
    if (added == 0) return std::unexpected("client CA: no certificate in the PEM text");
    // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one continue; the
    // extra flag makes that a handshake failure.
    int mode = SSL_VERIFY_PEER;
    if (s.requireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
  } else if (s.requireClientCert) {
    return std::unexpected("a required client certificate needs a client CA");
  }
  return std::shared_ptr<SSL_CTX>(ctx.release(), SslCtxFree{});
}

std::string PeerCommonName(SSL* ssl) {
  // The verify result is also X509_V_OK when the client sent no certificate, so the null check
  // below is still needed.
  if (ssl == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return {};
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return {};
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // -1 starts the search at the beginning, so the first common name counts if there are several.
  const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  // OpenSSL allocates this buffer during the conversion, so it is copied into `cn` and then
  // released with OPENSSL_free.
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return cn;
}

}  // namespace bxsim
