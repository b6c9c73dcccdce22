#include "tolvar/crypto/mlkem/sample.h"

#include <algorithm>
#include <vector>

#include "tolvar/crypto/openssl_util.h"

namespace tolvar::crypto::mlkem {
namespace {

constexpr size_t kShake128Rate = 168;
// Three blocks give 336 candidates, of which 256 are below q about 99% of the time.
constexpr size_t kFirstSqueeze = 3 * kShake128Rate;
constexpr size_t kStackSqueeze = 6 * kShake128Rate;

// Parses candidates from `stream` into a; returns how many coefficients it
// got. Every candidate is written and kept only if below q, which avoids a
// hard-to-predict branch per candidate; two slots of slack take the writes
// past the last kept coefficient.
int acceptCandidates(std::span<const uint8_t> stream, Poly& a) {
  std::array<int16_t, kN + 2> kept;
  int filled = 0;
  for (size_t o = 0; o + 3 <= stream.size() && filled < kN; o += 3) {
    const uint16_t d1 = static_cast<uint16_t>(stream[o] | ((stream[o + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((stream[o + 1] >> 4) | (stream[o + 2] << 4));
    kept[filled] = static_cast<int16_t>(d1);
    filled += d1 < kQ;
    kept[filled] = static_cast<int16_t>(d2);
    filled += d2 < kQ;
  }
  filled = std::min(filled, kN);
  std::copy_n(kept.begin(), filled, a.begin());
  return filled;
}

}  // namespace

bool sampleNtt(Hasher& hasher, std::span<const uint8_t, kSeedBytes> rho, uint8_t j, uint8_t i, Poly& a) {
  const uint8_t indices[2] = {j, i};
  std::array<uint8_t, kStackSqueeze> onStack;
  std::vector<uint8_t> onHeap;
  // Each attempt re-derives a longer prefix of the same stream from scratch;
  // outputs of one XOF input are prefixes of each other, so the result is
  // exactly what an incremental squeeze would give.
  for (size_t length = kFirstSqueeze;; length += 2 * kShake128Rate) {
    std::span<uint8_t> stream;
    if (length <= onStack.size()) {
      stream = std::span(onStack).first(length);
    } else {
      onHeap.resize(length);
      stream = onHeap;
    }
    if (!hasher.shake128({rho, indices}, stream)) {
      return false;
    }
    if (acceptCandidates(stream, a) == kN) {
      return true;
    }
  }
}

bool sampleMatrix(Hasher& hasher, std::span<const uint8_t, kSeedBytes> rho, bool transposed, Matrix& a) {
  for (uint8_t i = 0; i < kK; ++i) {
    for (uint8_t j = 0; j < kK; ++j) {
      const bool ok = transposed ? sampleNtt(hasher, rho, i, j, a[i][j]) : sampleNtt(hasher, rho, j, i, a[i][j]);
      if (!ok) {
        return false;
      }
    }
  }
  return true;
}

bool sampleNoise(Hasher& hasher, std::span<const uint8_t, kSeedBytes> seed, uint8_t nonce, Poly& a) {
  std::array<uint8_t, kPrfBytes> prf;
  const uint8_t nonceByte[1] = {nonce};
  const bool ok = hasher.shake256({seed, nonceByte}, prf);
  if (ok) {
    sampleCbdEta2(prf, a);
  }
  wipe(prf);
  return ok;
}

}  // namespace tolvar::crypto::mlkem
