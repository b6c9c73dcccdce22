#pragma once

// Polynomials and vectors of them, and their byte forms: ByteEncode/Decode
// for 12-bit coefficients, Compress/Decompress with d bits, the message
// encoding, and the centred binomial distribution for η = 2.

#include <array>
#include <cstdint>
#include <span>

#include "tolvar/crypto/mlkem/ntt.h"
#include "tolvar/crypto/mlkem/params.h"

namespace tolvar::crypto::mlkem {

using Poly = Coefficients;
using PolyVec = std::array<Poly, kK>;

void reduce(Poly& a);
void add(Poly& r, const Poly& a);       // r += a
void subtract(Poly& r, const Poly& a);  // r -= a
// Multiplies by 2^16 (back out of the 2^-16 that baseMultiply leaves).
void toMontgomery(Poly& a);

// ByteEncode12 of coefficients in (-q, q), written as their values in [0, q).
void encode12(const Poly& a, std::span<uint8_t, kPolyBytes> out);
// ByteDecode12 as raw 12-bit values in [0, 4096), unreduced: key checks
// compare them with q, and the arithmetic tolerates them.
void decode12(std::span<const uint8_t, kPolyBytes> in, Poly& a);

// round(2^d·x/q) mod 2^d for x in [0, q), by a multiply and a shift: a division
// by q would take time that depends on the secret x on many processors.
uint16_t compressCoefficient(uint16_t x, int d);
// round(q·y/2^d) for y in [0, 2^d).
uint16_t decompressCoefficient(uint16_t y, int d);

// Compress_d then ByteEncode_d of coefficients in (-q, q); out is 32·d bytes.
void compressEncode(const Poly& a, int d, std::span<uint8_t> out);
// ByteDecode_d then Decompress_d; in is 32·d bytes.
void decodeDecompress(std::span<const uint8_t> in, int d, Poly& a);

// Decompress_1(ByteDecode_1(m)): each message bit becomes 0 or (q+1)/2.
void fromMessage(std::span<const uint8_t, 32> message, Poly& a);
// ByteEncode_1(Compress_1(a)) of coefficients in (-q, q).
void toMessage(const Poly& a, std::span<uint8_t, 32> message);

// SamplePolyCBD_2 from 128 bytes of PRF output.
void sampleCbdEta2(std::span<const uint8_t, kPrfBytes> bytes, Poly& a);

}  // namespace tolvar::crypto::mlkem
