#pragma once

// The self-signed ECDSA P-256 certificate of one peer connection; peers
// authenticate it by the SHA-256 fingerprint carried in the SDP (RFC 8122).

#include <memory>
#include <string>

#include "tolvar/base/result.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tolvar::rtc {

struct X509Deleter {
  void operator()(X509* certificate) const noexcept;
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

class Certificate {
 public:
  static Result<Certificate> generate();

  X509* x509() const noexcept { return certificate_.get(); }
  EVP_PKEY* key() const noexcept { return key_.get(); }
  // "AB:CD:..." (upper-case hex, 32 bytes).
  const std::string& fingerprint() const noexcept { return fingerprint_; }

 private:
  X509Ptr certificate_;
  PkeyPtr key_;
  std::string fingerprint_;
};

Result<std::string> sha256Fingerprint(X509* certificate);

}  // namespace tolvar::rtc
