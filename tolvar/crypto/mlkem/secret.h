#pragma once

// A value that is wiped when it goes out of scope: every intermediate that
// depends on a secret (seeds, noise, messages, keys) lives in one.

#include <type_traits>

#include "tolvar/crypto/openssl_util.h"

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

}  // namespace tolvar::crypto::mlkem
