/*
 * Creates a key pair and a self-signed certificate for it, and computes the certificate's
 * fingerprint text. The order counts: the signature covers the fields and public key set before
 * it, and the fingerprint covers the signed result. A failure returns early, and the owning
 * pointers free what was already made.
 */
#include "tolvar/rtc/certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace tolvar::rtc {

// Defined here because the header only forward-declares the OpenSSL types.
void X509Deleter::operator()(X509* certificate) const noexcept { X509_free(certificate); }
void PkeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

Result<std::string> sha256Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return Error("failed to hash certificate");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 3);
  // Each byte gives two digits, with colons between bytes: 32 bytes make 64 digits and 31 colons,
  // 95 characters.
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text.push_back(':');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

Result<Certificate> Certificate::generate() {
  Certificate result;
  result.key_.reset(EVP_EC_gen("P-256"));
  if (!result.key_) return Error("failed to generate ECDSA key");
  result.certificate_.reset(X509_new());
  X509* x509 = result.certificate_.get();
  if (x509 == nullptr) return Error("failed to allocate certificate");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("failed to draw certificate serial");
  uint64_t number = 0;
  // Folds the bytes in, first byte highest. The later shift by one leaves 63 bits, so the encoded
  // serial needs no leading zero byte.
  for (unsigned char byte : serial) number = (number << 8) | byte;
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509), number >> 1);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x509, 2);
  // Browsers accept certificates valid from a day ago, for clock skew.
  X509_gmtime_adj(X509_getm_notBefore(x509), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(x509), 30L * 86400L);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tolvar"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate requires.
  X509_set_issuer_name(x509, name);
  if (X509_set_pubkey(x509, result.key_.get()) != 1) return Error("failed to set certificate key");
  if (X509_sign(x509, result.key_.get(), EVP_sha256()) == 0) return Error("failed to sign certificate");
  auto fingerprint = sha256Fingerprint(x509);
  if (!fingerprint) return fingerprint.error();
  result.fingerprint_ = std::move(*fingerprint);
  return result;
}

}  // namespace tolvar::rtc
