#pragma once

// The TLS context of the broker connection, built in memory from the PEM
// texts of the anchor's configuration: the client key never touches a disk.
// The broker's certificate must chain to the configured CA and name the
// configured broker host.

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "tolvar/base/result.h"

namespace tolvar::broker {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct TlsMaterial {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
  std::string serverHost;  // a DNS name or an IP address the broker's certificate must name
};

// Errors: "failed to load CA certificate" when the CA text holds no
// certificate, "failed to load TLS certificate: <reason>" when the client
// certificate and key do not make a key pair.
Result<SslCtxPtr> buildClientTlsContext(const TlsMaterial& material);

}  // namespace tolvar::broker
