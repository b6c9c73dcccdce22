#pragma once

// The devserver's own certificate authority: it signs each anchor's client
// certificate (handed out with the configuration) and the broker's server
// certificate, so anchors and broker can speak mutual TLS with no outside CA.
// Keys are EC P-256; the CA's key lives in the devserver's database.

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tolvar/base/result.h"

namespace tolvar::devstack {

class Store;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct IssuedCertificate {
  std::string certPem;
  std::string keyPem;  // PKCS#8; a secret
};

class CertificateAuthority {
 public:
  // The CA kept in the store, made and saved on first use.
  static Result<CertificateAuthority> loadOrCreate(Store& store);

  const std::string& certPem() const noexcept { return certPem_; }

  // A client certificate with `commonName` as its subject (the anchor's ID).
  Result<IssuedCertificate> issueClient(const std::string& commonName) const;
  // A server certificate for the broker: DNS names and IP addresses as SANs.
  Result<IssuedCertificate> issueServer(const std::string& commonName, const std::vector<std::string>& dnsNames,
                                        const std::vector<std::string>& ipAddresses) const;

 private:
  CertificateAuthority(PkeyPtr key, X509Ptr cert, std::string certPem)
      : key_(std::move(key)), cert_(std::move(cert)), certPem_(std::move(certPem)) {}

  Result<IssuedCertificate> issue(const std::string& commonName, bool server, const std::string& subjectAltNames) const;

  PkeyPtr key_;
  X509Ptr cert_;
  std::string certPem_;
};

}  // namespace tolvar::devstack
