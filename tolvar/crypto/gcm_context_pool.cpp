#include "tolvar/crypto/gcm_context_pool.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <thread>

#include "tolvar/crypto/gcm_core.h"
#include "tolvar/crypto/random.h"

namespace tolvar::crypto::gcm {
namespace {

// Twice the cores, a power of two (so that picking a slot is a mask, not a
// division), between 4 and 64.
size_t defaultSlotCount() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::bit_ceil(std::clamp<size_t>(2 * cores, 4, 64));
}

}  // namespace

Result<std::unique_ptr<ContextPool>> ContextPool::create(std::span<const uint8_t> key, bool encrypt) {
  auto cipher = cipherForKey(key.size());
  if (!cipher) {
    return std::move(cipher).error();
  }
  auto keyed = newKeyedContext(*cipher, key, encrypt);
  if (!keyed) {
    return std::move(keyed).error();
  }
  return std::unique_ptr<ContextPool>(new ContextPool(std::move(*keyed), defaultSlotCount()));
}

ContextPool::ContextPool(CipherCtxPtr keyed, size_t slotCount)
    : keyed_(std::move(keyed)), slotCount_(slotCount), slots_(new Slot[slotCount]) {}

Result<CipherCtxPtr> ContextPool::copyKeyed() const {
  CipherCtxPtr copy(EVP_CIPHER_CTX_new());
  if (!copy || EVP_CIPHER_CTX_copy(copy.get(), keyed_.get()) != 1) {
    return Error("failed to create GCM: " + takeOpensslError("cannot copy cipher context"));
  }
  return copy;
}

Result<ContextPool::Lease> ContextPool::acquire() {
  // Threads start their search at different slots, so each one usually finds
  // "its" slot free at the first try.
  const size_t mask = slotCount_ - 1;
  const size_t threadHash = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const size_t start = (threadHash ^ (threadHash >> 17)) & mask;
  for (size_t i = 0; i < slotCount_; ++i) {
    Slot& slot = slots_[(start + i) & mask];
    if (slot.busy.load(std::memory_order_relaxed) || slot.busy.exchange(true, std::memory_order_acquire)) {
      continue;
    }
    Lease lease(&slot);
    if (!slot.state) {
      auto copy = copyKeyed();
      if (!copy) {
        return std::move(copy).error();  // the lease frees the slot
      }
      slot.state = std::make_unique<SlotState>();
      slot.state->ctx = std::move(*copy);
    }
    return lease;
  }
  auto copy = copyKeyed();
  if (!copy) {
    return std::move(copy).error();
  }
  return Lease(std::move(*copy));
}

Status ContextPool::Lease::takeNonce(std::span<uint8_t, kGcmNonceSize> nonce) {
  if (slot_ == nullptr) {
    return randomBytes(nonce);
  }
  SlotState& state = *slot_->state;
  if (state.nextNonce == kNonceBatch) {
    if (auto drawn = randomBytes(state.nonces); !drawn) {
      return drawn;
    }
    state.nextNonce = 0;
  }
  const auto batch = std::span(state.nonces).subspan(state.nextNonce * kGcmNonceSize, kGcmNonceSize);
  std::copy(batch.begin(), batch.end(), nonce.begin());
  ++state.nextNonce;  // each drawn nonce is handed out once; nonces are public, so no wiping
  return success();
}

}  // namespace tolvar::crypto::gcm
