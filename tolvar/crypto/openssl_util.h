#pragma once

// Owning handles for the OpenSSL objects this module uses, and the text of
// OpenSSL's most recent error for wrapping into our own errors.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

namespace tolvar::crypto {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The oldest error on this thread's OpenSSL queue as text, then clears the
// queue so that a later failure does not report a stale cause.
std::string takeOpensslError(const char* fallback = "unknown OpenSSL error");

// Overwrites memory in a way the compiler may not drop.
void wipe(void* data, size_t size) noexcept;
inline void wipe(std::span<uint8_t> bytes) noexcept { wipe(bytes.data(), bytes.size()); }

}  // namespace tolvar::crypto
