/*
 * Makes EC keys and X.509 certificates in memory with OpenSSL and returns them as PEM text. Each
 * certificate starts in newCert without issuer or signature; the caller then sets the issuer name,
 * adds extensions through addExt and signs last, because the signature covers all the rest. An
 * authority signs itself once in its constructor and keeps its key and certificate for the later
 * Issue calls, which IssueServer and IssueClient only prepare options for. OpenSSL objects sit in
 * owning pointers, so a throw from fail releases them.
 */
#include "testutil/tls_material.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace vek::testutil {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Empties OpenSSL's per-thread error queue into the message, oldest error first, so that no entry
// is left to turn up in a later failure's text.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail += std::string(" ") + buf;
  }
  throw std::runtime_error("tls_material: " + what + detail);
}

PkeyPtr newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation");
  return key;
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    fail("writing key");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before `bio` is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("writing certificate");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// The context supplies the certificates that "hash" and "keyid" values are computed from, so the
// subject's public key must already be set. X509_add_ext stores a copy, which leaves `ext` to be
// freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("extension " + value);
}

X509Ptr newCert(EVP_PKEY* key, const std::string& cn, std::chrono::hours from,
                std::chrono::hours to) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER, which would otherwise put a zero byte
  // in front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The offset is in seconds from now: -1 hour becomes -3600.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()),
                  static_cast<long>(std::chrono::seconds(from).count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  static_cast<long>(std::chrono::seconds(to).count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct CertificateAuthority::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

CertificateAuthority::CertificateAuthority(const std::string& name)
    : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert =
      newCert(impl_->key.get(), name, std::chrono::hours(-1), std::chrono::hours(24 * 365));
  X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
  addExt(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue's "keyid:always" copies this identifier from the CA certificate, so it has to be present
  // before anything is issued.
  addExt(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail("signing CA");
  certPem_ = certPem(impl_->cert.get());
}

// Defined here because unique_ptr can destroy Impl only where the type is complete.
CertificateAuthority::~CertificateAuthority() = default;

CertAndKey CertificateAuthority::Issue(const CertOptions& options) const {
  PkeyPtr key = newKey();
  X509Ptr cert = newCert(key.get(), options.commonName, options.notBefore, options.notAfter);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  addExt(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert.get(), impl_->cert.get(), NID_ext_key_usage,
         options.serverAuth ? "serverAuth" : "clientAuth");
  addExt(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& dns : options.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExt(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail("signing certificate");
  return CertAndKey{certPem(cert.get()), keyPem(key.get())};
}

CertAndKey CertificateAuthority::IssueServer(const std::string& dnsName,
                                             bool withLoopbackIps) const {
  CertOptions o;
  o.commonName = dnsName;
  o.dnsNames = {dnsName};
  if (withLoopbackIps) o.ipAddresses = {"127.0.0.1", "::1"};
  return Issue(o);
}

CertAndKey CertificateAuthority::IssueClient(const std::string& user) const {
  CertOptions o;
  o.commonName = user;
  o.serverAuth = false;
  return Issue(o);
}

std::filesystem::path WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open is caught here as well, since the stream stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace vek::testutil
