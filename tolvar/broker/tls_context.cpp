#include "tolvar/broker/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tolvar::broker {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A key that asks for a password cannot be used: refusing here keeps OpenSSL
// from prompting on the console, which would block the start for good.
int refusePassword(char*, int, int, void*) { return -1; }

BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The reason of the last OpenSSL failure, e.g. "key values mismatch".
std::string opensslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no certificate or key found";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("openssl error {:#x}", code);
}

// Every certificate of the CA text goes into the trust store; none at all is
// an error.
Status loadCaPool(SSL_CTX* ctx, const std::string& caPem) {
  BioPtr bio = memoryBio(caPem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0;
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, refusePassword, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++loaded;
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line"
  if (loaded == 0) return Error("failed to load CA certificate");
  return success();
}

Status loadClientKeyPair(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem) {
  const auto fail = [] { return errorf("failed to load TLS certificate: {}", opensslReason()); };
  BioPtr certBio = memoryBio(certPem);
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, refusePassword, nullptr) : nullptr);
  if (!cert) return fail();
  BioPtr keyBio = memoryBio(keyPem);
  PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassword, nullptr) : nullptr);
  if (!key) return fail();
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return fail();
  // Further certificates after the first are the chain up to the CA.
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, refusePassword, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  ERR_clear_error();
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fail();
  if (SSL_CTX_check_private_key(ctx) != 1) return fail();
  return success();
}

// libmosquitto checks no host name on a context of our own: the context
// itself must. An address is matched against IP entries, a name against DNS
// entries.
Status requireServerName(SSL_CTX* ctx, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const bool isAddress = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!isAddress) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return errorf("invalid broker host name \"{}\"", host);
    }
  }
  return success();
}

}  // namespace

Result<SslCtxPtr> buildClientTlsContext(const TlsMaterial& material) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error("failed to create TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (auto s = loadCaPool(ctx.get(), material.caPem); !s) return std::move(s).error();
  if (auto s = loadClientKeyPair(ctx.get(), material.certPem, material.keyPem); !s) return std::move(s).error();
  if (auto s = requireServerName(ctx.get(), material.serverHost); !s) return std::move(s).error();
  return ctx;
}

}  // namespace tolvar::broker
