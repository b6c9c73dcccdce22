// Constant-time check of ML-KEM-1024 under valgrind (memcheck): the secret
// inputs — the seeds d and z, the message m and the decapsulation key's
// secret parts — are marked undefined, so memcheck reports every branch and
// every memory index that depends on them ("Conditional jump or move depends
// on uninitialised value", "Use of uninitialised value of size 8"). Values
// that are public by design are released explicitly (declassify in the
// library; the key's public half here). Run in an optimised build:
//   valgrind --error-exitcode=1 build/<release>/tests/crypto/mlkem_ct_check

#include <openssl/rand.h>
#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstdio>

#include "tolvar/crypto/mlkem/mlkem1024.h"

using namespace tolvar::crypto::mlkem1024;

namespace {

template <typename T>
void markSecret(const T& value) {
  VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}
void markPublic(const void* data, size_t size) { VALGRIND_MAKE_MEM_DEFINED(data, size); }

bool sameSecret(const SharedSecret& a, const SharedSecret& b) {
  markPublic(a.data(), a.size());
  markPublic(b.data(), b.size());
  return std::ranges::equal(a.bytes(), b.bytes());
}

}  // namespace

int main() {
  Seed d, z, m;
  RAND_bytes(d.data(), d.size());
  RAND_bytes(z.data(), z.size());
  RAND_bytes(m.data(), m.size());
  markSecret(d);
  markSecret(z);
  markSecret(m);

  auto pair = KeyGen_internal(d, z);
  if (!pair) return 2;
  // dk = dkPKE ‖ ek ‖ H(ek) ‖ z: the middle is public.
  const auto dk = pair->decapsulationKey.bytes();
  markPublic(dk.data() + 1536, kEncapsulationKeySize + 32);

  auto encapsulation = Encaps_internal(pair->encapsulationKey, m);
  if (!encapsulation) return 2;

  auto honest = decapsulate(pair->decapsulationKey, encapsulation->ciphertext);
  Ciphertext tampered = encapsulation->ciphertext;
  tampered[5] ^= 1;
  auto rejected = decapsulate(pair->decapsulationKey, tampered);
  if (!honest || !rejected) return 2;

  const bool agree = sameSecret(*honest, encapsulation->sharedSecret);
  const bool rejectedDiffers = !sameSecret(*rejected, encapsulation->sharedSecret);
  std::printf("honest ciphertext agrees: %s, tampered ciphertext rejected: %s\n", agree ? "yes" : "no",
              rejectedDiffers ? "yes" : "no");
  return agree && rejectedDiffers ? 0 : 1;
}
