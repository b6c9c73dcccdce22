#pragma once

// A value that is wiped when it goes out of scope: every intermediate that
// depends on a secret (seeds, noise, messages, keys) lives in one.

#include <cstddef>
#include <type_traits>

#include "tolvar/crypto/openssl_util.h"

#ifdef TOLVAR_MLKEM_VALGRIND
#include <valgrind/memcheck.h>
#endif

namespace tolvar::crypto::mlkem {

template <typename T>
struct Secret {
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};

  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(&value, sizeof value); }
};

// Marks a value computed from secrets that is public by design (ρ, the
// encapsulation key, the ciphertext). Only the constant-time check build
// (TOLVAR_MLKEM_VALGRIND) does anything: it runs under valgrind with the seeds
// marked undefined, so any branch or index on a secret is reported, and public
// values must be released from that marking explicitly.
inline void declassify([[maybe_unused]] const void* data, [[maybe_unused]] size_t size) {
#ifdef TOLVAR_MLKEM_VALGRIND
  VALGRIND_MAKE_MEM_DEFINED(data, size);
#endif
}

}  // namespace tolvar::crypto::mlkem
