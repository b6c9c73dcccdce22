/*
 * Converts polynomials between signed coefficients and the byte forms of keys, ciphertexts,
 * messages and noise. The 12-bit and d-bit codecs share two bit packers; on the way out,
 * toCanonical first makes each coefficient non-negative. The arithmetic helpers work in place, and
 * add and subtract leave their results unreduced, so reduce has to run before a value outside (-q,
 * q) is encoded.
 */
#include "tolvar/crypto/mlkem/poly.h"

#include <cassert>

#include "tolvar/crypto/mlkem/field.h"
#include "tolvar/crypto/openssl_util.h"

namespace tolvar::crypto::mlkem {
namespace {

// ceil(2^36 / q). For every dividend below 2^36/q (here at most
// 2^11·(q-1) + (q-1)/2), floor(y·kReciprocal / 2^36) == floor(y / q).
constexpr uint64_t kReciprocalShift = 36;
constexpr uint64_t kReciprocal = ((uint64_t{1} << kReciprocalShift) + kQ - 1) / kQ;

// 2^32 mod q: a Montgomery multiplication by it multiplies by 2^16.
constexpr int16_t kMontgomerySquared = 1353;

// Little-endian packing of `bits`-bit values, as ByteEncode_d orders them.
// Loop counters are the only thing that branches.
template <typename Value>
void packBits(std::span<const Value> values, int bits, std::span<uint8_t> out) {
  // At most 7 bits stay held between values. Each value must be below 2^bits, or its extra bits
  // would be ORed into the next one. With 12 bits, 0xABC then 0x123 come out as BC, 3A, 12. 256
  // values end on a whole byte, so no final flush is needed.
  uint64_t accumulator = 0;
  int held = 0;
  size_t o = 0;
  for (Value v : values) {
    accumulator |= static_cast<uint64_t>(v) << held;
    held += bits;
    while (held >= 8) {
      out[o++] = static_cast<uint8_t>(accumulator);
      accumulator >>= 8;
      held -= 8;
    }
  }
}

template <typename Value>
void unpackBits(std::span<const uint8_t> in, int bits, std::span<Value> values) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t accumulator = 0;
  int held = 0;
  size_t i = 0;
  for (Value& v : values) {
    while (held < bits) {
      accumulator |= static_cast<uint64_t>(in[i++]) << held;
      held += 8;
    }
    v = static_cast<Value>(accumulator & mask);
    accumulator >>= bits;
    held -= bits;
  }
}

}  // namespace

void reduce(Poly& a) {
  for (int16_t& c : a) {
    c = barrettReduce(c);
  }
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) {
    // The sum is narrowed to int16 unreduced: an ntt output just under 8q = 26632 leaves only
    // about 6100 of headroom.
    r[i] = static_cast<int16_t>(r[i] + a[i]);
  }
}

void subtract(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) {
    r[i] = static_cast<int16_t>(r[i] - a[i]);
  }
}

void toMontgomery(Poly& a) {
  for (int16_t& c : a) {
    c = fqmul(c, kMontgomerySquared);
  }
}

void encode12(const Poly& a, std::span<uint8_t, kPolyBytes> out) {
  std::array<uint16_t, kN> canonical;
  for (int i = 0; i < kN; ++i) {
    // Packing needs non-negative values: -1 must become 3328, since its sign bits would otherwise
    // spill over the following coefficients.
    canonical[i] = toCanonical(a[i]);
  }
  packBits<uint16_t>(canonical, 12, out);
  wipe(canonical.data(), sizeof canonical);  // ŝ passes through here
}

void decode12(std::span<const uint8_t, kPolyBytes> in, Poly& a) {
  std::array<uint16_t, kN> raw;
  unpackBits<uint16_t>(in, 12, raw);
  for (int i = 0; i < kN; ++i) {
    a[i] = static_cast<int16_t>(raw[i]);
  }
  wipe(raw.data(), sizeof raw);
}

uint16_t compressCoefficient(uint16_t x, int d) {
  // Adding (q-1)/2 turns the floor into rounding to nearest; q is odd, so there are no ties. The
  // mask below wraps the top: x = 3328 with d = 1 gives 8320 / 3329 = 2, which becomes 0.
  const uint64_t dividend = (static_cast<uint64_t>(x) << d) + (kQ - 1) / 2;
  return static_cast<uint16_t>(((dividend * kReciprocal) >> kReciprocalShift) & ((uint64_t{1} << d) - 1));
}

uint16_t decompressCoefficient(uint16_t y, int d) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (uint32_t{1} << (d - 1))) >> d);
}

void compressEncode(const Poly& a, int d, std::span<uint8_t> out) {
  assert(out.size() == static_cast<size_t>(32 * d));
  std::array<uint16_t, kN> compressed;
  for (int i = 0; i < kN; ++i) {
    compressed[i] = compressCoefficient(toCanonical(a[i]), d);
  }
  packBits<uint16_t>(compressed, d, out);
  wipe(compressed.data(), sizeof compressed);  // decapsulation's re-encryption passes through here
}

void decodeDecompress(std::span<const uint8_t> in, int d, Poly& a) {
  assert(in.size() == static_cast<size_t>(32 * d));
  std::array<uint16_t, kN> compressed;
  unpackBits<uint16_t>(in, d, compressed);
  for (int i = 0; i < kN; ++i) {
    a[i] = static_cast<int16_t>(decompressCoefficient(compressed[i], d));
  }
}

void fromMessage(std::span<const uint8_t, 32> message, Poly& a) {
  for (int i = 0; i < kN; ++i) {
    const int16_t bit = static_cast<int16_t>((message[i / 8] >> (i % 8)) & 1);
    // Negating the bit gives a mask of all zeros or all ones, which selects 0 or 1665 without
    // branching on the message.
    a[i] = static_cast<int16_t>(-bit & ((kQ + 1) / 2));
  }
}

void toMessage(const Poly& a, std::span<uint8_t, 32> message) {
  for (size_t i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      // The bit is 1 for coefficients 833 to 2496, those nearer q/2 than 0 or q, so noise smaller
      // than about q/4 is rounded away.
      byte |= static_cast<uint8_t>(compressCoefficient(toCanonical(a[8 * i + j]), 1) << j);
    }
    message[i] = byte;
  }
}

void sampleCbdEta2(std::span<const uint8_t, kPrfBytes> bytes, Poly& a) {
  for (int i = 0; i < kN / 8; ++i) {
    const uint32_t t = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                       static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    // Each 2-bit field of `sums` is the number of ones in one pair of input bits.
    const uint32_t sums = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      // Each nibble gives one coefficient, ones in its low pair minus ones in its high pair:
      // 0b0111 gives 2 - 1 = 1. The range is -2 to 2.
      const int16_t x = static_cast<int16_t>((sums >> (4 * j)) & 3);
      const int16_t y = static_cast<int16_t>((sums >> (4 * j + 2)) & 3);
      a[8 * i + j] = static_cast<int16_t>(x - y);
    }
  }
}

}  // namespace tolvar::crypto::mlkem
