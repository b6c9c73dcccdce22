/*
 * Seals and opens packets with AES-GCM, using contexts leased from a pool keyed for one direction.
 * A sealed packet starts with its nonce, which the opener reads back from the front, so no nonce
 * travels separately. Sealing counts against the key's budget before it leases a context, draws a
 * nonce and encrypts; opening checks sizes before it leases one.
 */
#include "tolvar/crypto/packet_sealer.h"

#include <string>

#include "tolvar/crypto/gcm_core.h"

namespace tolvar::crypto {

Result<std::unique_ptr<PacketSealer>> PacketSealer::create(std::span<const uint8_t> key, NonceBudget budget) {
  auto pool = gcm::ContextPool::create(key, /*encrypt=*/true);
  if (!pool) {
    return std::move(pool).error();
  }
  return std::unique_ptr<PacketSealer>(new PacketSealer(std::move(*pool), budget));
}

Status PacketSealer::seal(std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  if (out.size() != sealedSize(plaintext.size())) {
    return errorf(Errc::invalid, "sealed buffer of {} bytes, need {}", out.size(), sealedSize(plaintext.size()));
  }
  // fetch_add gives each concurrent caller a different number, and relaxed order suffices because
  // no other data is published through the counter. With refuseAfter = 3, the calls that see 0, 1
  // and 2 proceed and the one that sees 3 is refused. A slot is not given back if a later step
  // fails.
  const uint64_t previous = used_.fetch_add(1, std::memory_order_relaxed);
  if (previous >= budget_.refuseAfter) {
    return errorf(Errc::closed, "key has sealed {} packets, the most one key may seal", budget_.refuseAfter);
  }
  auto lease = pool_->acquire();
  if (!lease) {
    return std::move(lease).error();
  }
  // This is a view into out, so drawing the nonce also writes the packet's prefix.
  const auto nonce = out.first<kGcmNonceSize>();
  if (auto drawn = lease->takeNonce(nonce); !drawn) {
    return std::move(drawn).error().wrap("failed to generate nonce: ");
  }
  if (!gcm::sealWith(lease->get(), nonce, plaintext, out.subspan(kGcmNonceSize))) {
    return Error("failed to encrypt: " + takeOpensslError());
  }
  return success();
}

Result<Bytes> PacketSealer::seal(std::span<const uint8_t> plaintext) {
  Bytes sealed(sealedSize(plaintext.size()));
  if (auto sealedOk = seal(plaintext, sealed); !sealedOk) {
    return std::move(sealedOk).error();
  }
  return sealed;
}

Result<std::unique_ptr<PacketOpener>> PacketOpener::create(std::span<const uint8_t> key) {
  auto pool = gcm::ContextPool::create(key, /*encrypt=*/false);
  if (!pool) {
    return std::move(pool).error();
  }
  return std::unique_ptr<PacketOpener>(new PacketOpener(std::move(*pool)));
}

Result<size_t> PacketOpener::open(std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (sealed.size() < kGcmNonceSize) {
    return Error(std::string(kCiphertextTooShortText), Errc::invalid);
  }
  // The nonce is complete here but the rest is too short for a tag, so the error reads the same as
  // a failed authentication.
  if (sealed.size() < kGcmOverhead) {
    return Error("failed to decrypt: " + std::string(kAuthenticationFailedText), Errc::invalid);
  }
  const size_t plaintextSize = openedSize(sealed.size());
  if (out.size() < plaintextSize) {
    return errorf(Errc::invalid, "plaintext buffer of {} bytes, need {}", out.size(), plaintextSize);
  }
  auto lease = pool_->acquire();
  if (!lease) {
    return std::move(lease).error();
  }
  // Only the prefix of out that the plaintext needs is passed on, so a larger buffer is fine and
  // the returned size tells how much of it counts.
  if (!gcm::openWith(lease->get(), sealed.first(kGcmNonceSize), sealed.subspan(kGcmNonceSize),
                     out.first(plaintextSize))) {
    return Error("failed to decrypt: " + std::string(kAuthenticationFailedText), Errc::invalid);
  }
  return plaintextSize;
}

Result<Bytes> PacketOpener::open(std::span<const uint8_t> sealed) {
  Bytes plaintext(openedSize(sealed.size()));
  auto opened = open(sealed, plaintext);
  if (!opened) {
    return std::move(opened).error();
  }
  return plaintext;
}

}  // namespace tolvar::crypto
