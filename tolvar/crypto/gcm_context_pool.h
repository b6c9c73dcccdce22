#pragma once

// Keyed AES-GCM contexts for concurrent use under one key. The key schedule is
// computed once into a template context; each slot holds a copy of it made
// on first use. A caller leases a slot for one seal or open, so threads never
// share a context and never wait for each other while slots are free. More
// simultaneous callers than slots get a temporary copy each (slower, correct).
//
// Each slot also keeps a batch of nonces drawn from OpenSSL's random
// generator in one call: RAND_bytes costs about two microseconds a call in
// OpenSSL 3.0, more than sealing a full-size packet, and its cost barely
// grows with the length drawn. Every nonce is still fresh generator output
// used exactly once. A batch lives in this process's memory only: a forked
// child must not seal with its parent's objects (nothing here forks).

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "tolvar/base/result.h"
#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/crypto/openssl_util.h"

namespace tolvar::crypto::gcm {

inline constexpr size_t kNonceBatch = 32;

class ContextPool {
 private:
  struct SlotState {
    CipherCtxPtr ctx;
    std::array<uint8_t, kNonceBatch * kGcmNonceSize> nonces{};
    size_t nextNonce = kNonceBatch;  // all used: the first take draws a batch
  };
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    std::unique_ptr<SlotState> state;  // made on first use: idle slots cost a pointer
  };

 public:
  // Errors: the invalid key length text, "failed to create AES cipher: ...",
  // "failed to create GCM: ...".
  static Result<std::unique_ptr<ContextPool>> create(std::span<const uint8_t> key, bool encrypt);

  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)), own_(std::move(other.own_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slot_ != nullptr) {
        slot_->busy.store(false, std::memory_order_release);
      }
    }
    EVP_CIPHER_CTX* get() const noexcept { return slot_ != nullptr ? slot_->state->ctx.get() : own_.get(); }

    // Writes a fresh random nonce. Errors: the random source's.
    Status takeNonce(std::span<uint8_t, kGcmNonceSize> nonce);

   private:
    friend class ContextPool;
    explicit Lease(Slot* slot) noexcept : slot_(slot) {}
    explicit Lease(CipherCtxPtr own) noexcept : own_(std::move(own)) {}
    Slot* slot_ = nullptr;
    CipherCtxPtr own_;
  };

  // A context with this pool's key schedule, the caller's alone until the
  // lease ends. Fails only when OpenSSL cannot copy a context.
  Result<Lease> acquire();

  size_t slotCount() const noexcept { return slotCount_; }

 private:
  ContextPool(CipherCtxPtr keyed, size_t slotCount);
  Result<CipherCtxPtr> copyKeyed() const;

  CipherCtxPtr keyed_;  // read-only after construction: concurrent copies are safe
  size_t slotCount_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace tolvar::crypto::gcm
