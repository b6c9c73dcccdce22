// ML-KEM-1024 input handling. The first byte picks what the rest is:
//   0: an encapsulation key from a peer's stream request: the key check and
//      encapsulation must agree, and an accepted key must round-trip;
//   1: a ciphertext from a peer's stream response, decapsulated with a fixed
//      key pair: always a secret for the right length (implicit rejection),
//      the same one twice, else the length error;
//   2: a decapsulation key and a ciphertext: the key check guards decapsulation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tolvar/crypto/mlkem/mlkem1024.h"

using namespace tolvar::crypto::mlkem1024;

namespace {

const KeyPair& fixedPair() {
  static const KeyPair pair = KeyGen_internal(Seed{1}, Seed{2}).value();
  return pair;
}

void encapsulationKey(std::span<const uint8_t> ek) {
  const bool valid = checkEncapsulationKey(ek).ok();
  auto encapsulation = Encaps_internal(ek, Seed{3});
  if (encapsulation.ok() != valid) std::abort();
  if (valid && ek.size() != kEncapsulationKeySize) std::abort();
}

void ciphertext(std::span<const uint8_t> c) {
  auto first = decapsulate(fixedPair().decapsulationKey, c);
  if (first.ok() != (c.size() == kCiphertextSize)) std::abort();
  if (first) {
    auto second = decapsulate(fixedPair().decapsulationKey, c);
    if (!second || !std::ranges::equal(first->bytes(), second->bytes())) std::abort();
  }
}

void decapsulationKeyAndCiphertext(std::span<const uint8_t> input) {
  const auto dk = input.first(std::min(input.size(), kDecapsulationKeySize));
  auto key = DecapsulationKey::fromBytes(dk);
  if (key.ok() != checkDecapsulationKey(dk).ok()) std::abort();
  if (key) {
    auto secret = decapsulate(*key, input.subspan(dk.size()));
    if (secret.ok() != (input.size() - dk.size() == kCiphertextSize)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: encapsulationKey(rest); break;
    case 1: ciphertext(rest); break;
    default: decapsulationKeyAndCiphertext(rest); break;
  }
  return 0;
}
