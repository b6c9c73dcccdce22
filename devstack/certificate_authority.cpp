/*
 * Makes X.509 certificates with OpenSSL: a self-signed root, loaded from the store or created and
 * saved there, and the client and server certificates that root signs. Both kinds of issued
 * certificate go through one path that makes a fresh key, fills in a blank certificate, names the
 * root as issuer, adds extensions and signs. Signing comes last because the signature covers all
 * the other fields. OpenSSL objects are held in owning pointers, so an early error return frees
 * whatever was made so far. Errors carry OpenSSL's own text.
 */
#include "devstack/certificate_authority.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "devstack/store.h"

namespace tolvar::devstack {
namespace {

// The stored CA key is never encrypted; a password prompt must never block.
int refusePassword(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* ext) const noexcept { X509_EXTENSION_free(ext); }
};
struct BignumFree {
  void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr long kDay = 24 * 3600;

// Reports the oldest entry in this thread's OpenSSL error queue, then empties the queue, so that a
// later failure is not described by leftovers of this one. With an empty queue the text stays
// "unknown error".
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return errorf("{}: {}", what, text);
}

// Returns null on failure; callers must test the pointer before using it.
PkeyPtr newKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

// Copies the bytes out because `data` points into the BIO's own buffer, which goes away with the
// BIO, and carries no terminating zero. An empty BIO gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

Result<std::string> certToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return opensslError("cannot encode certificate");
  return bioText(bio.get());
}

// The null cipher and password arguments mean that the PEM text holds the private key unencrypted,
// which is why loading it back needs no password.
Result<std::string> keyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return opensslError("cannot encode key");
  }
  return bioText(bio.get());
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// The context supplies what some values are computed from: "hash" reads the subject's public key,
// and "keyid:always" reads the issuer's key identifier, so those must already be set. X509_add_ext
// adds a copy, so `ext` is still ours to free.
Status addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return opensslError("cannot add certificate extension");
  return success();
}

// A certificate with a random serial, `key`'s public half and the validity
// window; the caller adds extensions and signs.
Result<X509Ptr> newCertificate(EVP_PKEY* key, const std::string& commonName, long validDays) {
  X509Ptr cert(X509_new());
  if (!cert) return opensslError("cannot create certificate");
  // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return opensslError("no randomness for serial");
  serialBytes[0] &= 0x7f;  // a positive serial
  // The 16 random bytes are read as one big-endian number. With the top bit cleared, a first byte
  // of 0xff becomes 0x7f, which leaves 127 random bits.
  std::unique_ptr<BIGNUM, BignumFree> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return opensslError("cannot set serial");
  }
  // Backdated an hour so that clocks a little apart still agree.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, not from the backdated start. The offset is a long number of seconds: 3650
  // days give 315,360,000, which fits even in 32 bits.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * kDay);
  // This pointer belongs to the certificate, so the entries added below land directly in its
  // subject. OpenSSL refuses a common name of more than 64 characters, which ends in the error
  // return.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvar devstack"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1) {
    return opensslError("cannot set subject");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return opensslError("cannot set public key");
  return cert;
}

}  // namespace

// Three outcomes of the lookup are kept apart: a store error is returned, a saved pair is parsed,
// and only an empty result leads to a new CA. A saved pair that does not parse is an error and is
// not replaced, since certificates signed by the old key would not verify against a new one.
Result<CertificateAuthority> CertificateAuthority::loadOrCreate(Store& store) {
  auto saved = store.loadCa();
  if (!saved.ok()) return saved.error();
  if (*saved) {
    const auto& [certPem, keyPem] = **saved;
    // These BIOs read the strings in place without copying, so `saved` must outlive them.
    BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, refusePassword, nullptr) : nullptr);
    PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassword, nullptr) : nullptr);
    if (!cert || !key) return opensslError("cannot load the stored CA");
    return CertificateAuthority(std::move(key), std::move(cert), certPem);
  }

  PkeyPtr key = newKey();
  if (!key) return opensslError("cannot make CA key");
  auto cert = newCertificate(key.get(), "Tolvar devstack CA", 3650);
  if (!cert.ok()) return cert.error();
  // A plain view for the calls below; `cert` keeps ownership until it is moved into the result.
  X509* c = cert->get();
  // Issuer equals subject, as a self-signed root requires. The subject has to be filled in first,
  // which newCertificate did.
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return opensslError("cannot set issuer");
  // A path length of 0 lets this CA sign end certificates but no further CA. The subject key
  // identifier is needed later: issue() copies it into each certificate as the authority key
  // identifier.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto added = addExtension(c, c, nid, value); !added.ok()) return added.error();
  }
  if (X509_sign(c, key.get(), EVP_sha256()) <= 0) return opensslError("cannot sign CA certificate");
  auto certPem = certToPem(c);
  auto keyPem = keyToPem(key.get());
  if (!certPem.ok()) return certPem.error();
  if (!keyPem.ok()) return keyPem.error();
  // Saved before it is returned, so no caller can issue from a CA that would be lost at the next
  // start.
  if (auto stored = store.saveCa(*certPem, *keyPem); !stored.ok()) return stored.error();
  return CertificateAuthority(std::move(key), std::move(*cert), *certPem);
}

Result<IssuedCertificate> CertificateAuthority::issueClient(const std::string& commonName) const {
  return issue(commonName, false, "");
}

Result<IssuedCertificate> CertificateAuthority::issueServer(const std::string& commonName,
                                                            const std::vector<std::string>& dnsNames,
                                                            const std::vector<std::string>& ipAddresses) const {
  std::string sans;
  for (const auto& dns : dnsNames) sans += (sans.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  return issue(commonName, true, sans);
}

// Makes a new key pair on each call and keeps no copy, so the returned PEM is the caller's only
// chance to get the private key. Server certificates last 825 days, client ones 365, and the
// extended key usage ties each to its side of the TLS handshake.
Result<IssuedCertificate> CertificateAuthority::issue(const std::string& commonName, bool server,
                                                      const std::string& subjectAltNames) const {
  PkeyPtr key = newKey();
  if (!key) return opensslError("cannot make key");
  auto cert = newCertificate(key.get(), commonName, server ? 825 : 365);
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  // Verifiers find the issuer by name, so this must match the CA's subject exactly.
  if (X509_set_issuer_name(c, X509_get_subject_name(cert_.get())) != 1) return opensslError("cannot set issuer");
  std::vector<std::pair<int, std::string>> extensions{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyAgreement"},
      {NID_ext_key_usage, server ? "serverAuth" : "clientAuth"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!subjectAltNames.empty()) extensions.emplace_back(NID_subject_alt_name, subjectAltNames);
  for (const auto& [nid, value] : extensions) {
    if (auto added = addExtension(c, cert_.get(), nid, value); !added.ok()) return added.error();
  }
  // Signed with the CA's `key_`, not with the new `key`, whose public half is what is being
  // certified.
  if (X509_sign(c, key_.get(), EVP_sha256()) <= 0) return opensslError("cannot sign certificate");
  auto certPem = certToPem(c);
  auto keyPem = keyToPem(key.get());
  if (!certPem.ok()) return certPem.error();
  if (!keyPem.ok()) return keyPem.error();
  return IssuedCertificate{std::move(*certPem), std::move(*keyPem)};
}

}  // namespace tolvar::devstack
