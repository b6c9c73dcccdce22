#pragma once

// The hash functions of ML-KEM on OpenSSL's SHA-3 family: H = SHA3-256,
// G = SHA3-512, J and PRF = SHAKE256, XOF = SHAKE128. One Hasher serves one
// key generation, encapsulation or decapsulation; its context is freed (and
// OpenSSL wipes the Keccak state) when it goes.
//
// OpenSSL 3.0 finishes an XOF only once per context (no incremental squeeze),
// so the XOF here returns a prefix of any requested length; callers that need
// more ask again for a longer prefix.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "tolvar/crypto/openssl_util.h"

namespace tolvar::crypto::mlkem {

using ByteSpans = std::initializer_list<std::span<const uint8_t>>;

class Hasher {
 public:
  Hasher();

  // Each returns false if OpenSSL fails (out of memory, missing provider).
  bool sha3_256(ByteSpans input, std::span<uint8_t, 32> out);
  bool sha3_512(ByteSpans input, std::span<uint8_t, 64> out);
  bool shake128(ByteSpans input, std::span<uint8_t> out);
  bool shake256(ByteSpans input, std::span<uint8_t> out);

 private:
  bool digest(const EVP_MD* md, ByteSpans input, std::span<uint8_t> out, bool xof);

  MdCtxPtr ctx_;
};

}  // namespace tolvar::crypto::mlkem
