/*
 * Builds a certificate authority in memory and issues server and client certificates from it, all
 * with P-256 keys and SHA-256 signatures, handed out as PEM text. The constructor makes the
 * self-signed CA; issue() then makes a new key and certificate for each call. Both fill the common
 * fields first, then set issuer and extensions, and sign last, because the signature covers all of
 * these. The serial counter is shared by the issuing calls without a lock, so they must not
 * overlap between threads.
 */
#include "tests/support/test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tolvar::testing {
namespace {

// The deleters let unique_ptr free the OpenSSL objects when a later step throws, too.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey newKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the copy must be made before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are worked out from these certificates: "hash" digests the subject's public key,
  // which must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour back, so a peer with a slightly slow clock accepts it; it ends seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This is the certificate's own name object, so adding the entry changes the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

bool isAddress(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

struct TestPki::Keys {
  Pkey caKey;
  Cert caCert;
  // The CA itself has serial 1. Mutable, because the const issue() counts it up to keep serials
  // unique within this CA.
  mutable long serial = 2;
};

TestPki::TestPki(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
  keys_->caKey = newKey();
  keys_->caCert = newCertificate(keys_->caKey.get(), commonName, 1);
  X509* ca = keys_->caCert.get();
  // Issuer and subject are the same name, as a self-signed root needs.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, keys_->caKey.get(), EVP_sha256());
  ca_ = {certPem(ca), keyPem(keys_->caKey.get())};
}

TestPki::~TestPki() = default;

PemPair TestPki::issueServer(const std::vector<std::string>& names) const {
  return issue(names.empty() ? "server" : names.front(), names, true);
}

PemPair TestPki::issueClient(const std::string& commonName) const { return issue(commonName, {}, false); }

PemPair TestPki::issue(const std::string& commonName, const std::vector<std::string>& names, bool server) const {
  Pkey key = newKey();
  Cert cert = newCertificate(key.get(), commonName, keys_->serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->caCert.get()));
  addExtension(cert.get(), keys_->caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->caCert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(isAddress(n) ? "IP:" : "DNS:") + n;
    addExtension(cert.get(), keys_->caCert.get(), NID_subject_alt_name, san);
  }
  X509_sign(cert.get(), keys_->caKey.get(), EVP_sha256());
  return {certPem(cert.get()), keyPem(key.get())};
}

}  // namespace tolvar::testing
