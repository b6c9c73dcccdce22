#pragma once

// Sealing and opening on the per-packet path. Output and input are the
// sealed form of encrypt/decrypt (aes_gcm.h) — nonce | ciphertext | tag with a
// fresh random nonce per packet — so either side may use either API. What
// differs is cost: the cipher is fetched and the key schedule computed once
// per key, and every call reuses a prepared context.
//
// Both classes are safe for any number of concurrent callers (egressers share
// a stream's sealer; the frames of one ingress stream are opened in parallel).

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "tolvar/base/result.h"
#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/crypto/gcm_context_pool.h"

namespace tolvar::crypto {

// Random 96-bit nonces stay collision-safe only up to about 2^32 messages per
// key; a nonce repeated under one GCM key reveals the authentication key. A
// busy stream keeps its key indefinitely, so the sealer counts: past
// `rekeyAfter` it asks its owner to retire the key (needsRekey), and it refuses
// to seal beyond `refuseAfter` whatever the owner does.
struct NonceBudget {
  uint64_t rekeyAfter = uint64_t{1} << 31;
  uint64_t refuseAfter = uint64_t{1} << 32;
};

class PacketSealer {
 public:
  // Errors: as encrypt's for a bad key.
  static Result<std::unique_ptr<PacketSealer>> create(std::span<const uint8_t> key, NonceBudget budget = {});

  static constexpr size_t sealedSize(size_t plaintextSize) noexcept { return plaintextSize + kGcmOverhead; }

  // Seals into `out`, which must be exactly sealedSize(plaintext.size()) bytes
  // (the caller owns the frame buffer, so the packet path allocates nothing).
  Status seal(std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  Result<Bytes> seal(std::span<const uint8_t> plaintext);

  // True once the key has sealed `rekeyAfter` packets: expire the stream so
  // that the next packet agrees a new key.
  bool needsRekey() const noexcept { return sealedCount() >= budget_.rekeyAfter; }
  uint64_t sealedCount() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  PacketSealer(std::unique_ptr<gcm::ContextPool> pool, NonceBudget budget)
      : pool_(std::move(pool)), budget_(budget) {}

  std::unique_ptr<gcm::ContextPool> pool_;
  NonceBudget budget_;
  std::atomic<uint64_t> used_{0};
};

class PacketOpener {
 public:
  static Result<std::unique_ptr<PacketOpener>> create(std::span<const uint8_t> key);

  static constexpr size_t openedSize(size_t sealedSize) noexcept {
    return sealedSize < kGcmOverhead ? 0 : sealedSize - kGcmOverhead;
  }

  // Opens into the front of `out` (at least openedSize(sealed.size()) bytes)
  // and returns the plaintext length. Errors as decrypt's: "ciphertext too
  // short", "failed to decrypt: ..."; `out` holds no plaintext after a failure.
  Result<size_t> open(std::span<const uint8_t> sealed, std::span<uint8_t> out);
  Result<Bytes> open(std::span<const uint8_t> sealed);

 private:
  explicit PacketOpener(std::unique_ptr<gcm::ContextPool> pool) : pool_(std::move(pool)) {}

  std::unique_ptr<gcm::ContextPool> pool_;
};

}  // namespace tolvar::crypto
