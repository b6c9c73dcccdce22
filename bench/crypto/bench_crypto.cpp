// Sealing and key agreement costs. The sealer is measured beside the
// smallest raw OpenSSL loop doing the same work (AES-256-GCM context and key
// prepared once, a RAND_bytes nonce and one seal per packet). The sealer
// draws its nonces 32 per RAND_bytes call, which that loop does not, so
// BM_RawEvpAesGcmBatchedNonces/N (the same loop with batched nonces) is the
// baseline that shows the sealer's own overhead.
//
//   build/release/bench/crypto/bench_crypto --benchmark_repetitions=8
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/crypto/mlkem/mlkem1024.h"
#include "tolvar/crypto/packet_sealer.h"

namespace {

using tolvar::crypto::Bytes;
using tolvar::crypto::kGcmNonceSize;
using tolvar::crypto::kGcmTagSize;
namespace mlkem1024 = tolvar::crypto::mlkem1024;

// One 32-byte key, the size AES-256 needs, serves every AES benchmark, so whatever one function
// here seals another can open.
const Bytes kKey(32, 0x3c);

// Unwraps a result during set-up, or ends the whole process, so callers use the value without
// checking it. The value is moved out, which lets move-only types through.
template <typename T>
T orDie(tolvar::Result<T> result, benchmark::State& state) {
  if (!result) {
    state.SkipWithError(result.error().text().c_str());
    std::abort();
  }
  return std::move(*result);
}

// Applied to each AES benchmark, so that sealer, opener, raw loops and one-shot functions are
// compared at the same two sizes.
void packetSizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1500); }

void BM_Sealer(benchmark::State& state) {
  auto sealer = orDie(tolvar::crypto::PacketSealer::create(kKey), state);
  const Bytes packet(static_cast<size_t>(state.range(0)), 0xa5);
  // Sized once outside the loop and overwritten by each seal, so the caller's output buffer adds
  // no allocation to the measured time.
  Bytes sealed(tolvar::crypto::PacketSealer::sealedSize(packet.size()));
  for (auto _ : state) {
    if (!sealer->seal(packet, sealed)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  // Counts plaintext only. The nonce and tag are left out here and in the other AES benchmarks,
  // which keeps their throughput figures comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sealer)->Apply(packetSizes);

void BM_RawEvpAesGcm(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // Sets cipher and key but no nonce. The init call in the loop passes null for both and supplies
  // only the nonce, so the key schedule is computed once and not per packet.
  EVP_EncryptInit_ex2(ctx.get(), cipher, kKey.data(), nullptr, nullptr);
  const Bytes packet(static_cast<size_t>(state.range(0)), 0xa5);
  // The layout is nonce, ciphertext, tag. GCM adds no padding, so the ciphertext is exactly as
  // long as the packet.
  Bytes sealed(kGcmNonceSize + packet.size() + kGcmTagSize);
  for (auto _ : state) {
    uint8_t* nonce = sealed.data();
    uint8_t* body = nonce + kGcmNonceSize;
    int length = 0;
    // The chain stops at the first failing call, and its order matters: the tag can be read only
    // after the final call. That call also overwrites length, so the tag's place comes from
    // packet.size(). For a 64-byte packet length is 64 after the update and 0 after the final
    // call, while the tag belongs at body + 64.
    bool ok = RAND_bytes(nonce, kGcmNonceSize) == 1 &&
              EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, nonce, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &length, packet.data(), static_cast<int>(packet.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), body + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, body + packet.size()) == 1;
    if (!ok) state.SkipWithError("raw seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  // Gives back the reference that EVP_CIPHER_fetch returned; the unique_ptr frees only the
  // context.
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpAesGcm)->Apply(packetSizes);

// The same loop drawing its nonces 32 at a time, as the sealer does: the
// like-for-like baseline for the sealer's own overhead.
void BM_RawEvpAesGcmBatchedNonces(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_EncryptInit_ex2(ctx.get(), cipher, kKey.data(), nullptr, nullptr);
  const Bytes packet(static_cast<size_t>(state.range(0)), 0xa5);
  Bytes sealed(kGcmNonceSize + packet.size() + kGcmTagSize);
  std::array<uint8_t, 32 * kGcmNonceSize> nonces;
  // Starting at 32 marks the batch as used up, so the first pass draws nonces before it copies
  // one.
  size_t next = 32;
  for (auto _ : state) {
    if (next == 32) {
      RAND_bytes(nonces.data(), nonces.size());
      next = 0;
    }
    uint8_t* nonce = sealed.data();
    // Each nonce is used for one packet, as GCM requires under a single key. Packet 1 takes slot 0
    // and packet 32 takes slot 31, which leaves next at 32, so packet 33 triggers a new draw.
    std::copy_n(nonces.data() + kGcmNonceSize * next++, kGcmNonceSize, nonce);
    uint8_t* body = nonce + kGcmNonceSize;
    int length = 0;
    bool ok = EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, nonce, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &length, packet.data(), static_cast<int>(packet.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), body + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, body + packet.size()) == 1;
    if (!ok) state.SkipWithError("raw seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpAesGcmBatchedNonces)->Apply(packetSizes);

void BM_Opener(benchmark::State& state) {
  auto sealer = orDie(tolvar::crypto::PacketSealer::create(kKey), state);
  auto opener = orDie(tolvar::crypto::PacketOpener::create(kKey), state);
  const Bytes packet(static_cast<size_t>(state.range(0)), 0xa5);
  // Sealed once, outside the timing. The loop opens this same message again and again, so it
  // depends on the opener accepting a repeat; one that refused replays would end in "open failed".
  const Bytes sealed = orDie(sealer->seal(packet), state);
  Bytes opened(packet.size());
  for (auto _ : state) {
    if (!opener->open(sealed, opened)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Opener)->Apply(packetSizes);

void BM_RawEvpAesGcmOpen(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_DecryptInit_ex2(ctx.get(), cipher, kKey.data(), nullptr, nullptr);
  const Bytes packet(static_cast<size_t>(state.range(0)), 0xa5);
  // The raw loop reads the output of encrypt() by position, so that function must keep the order
  // nonce, ciphertext, tag. A change there would make authentication fail here.
  Bytes sealed = tolvar::crypto::encrypt(packet, kKey).value();
  Bytes opened(packet.size());
  for (auto _ : state) {
    const uint8_t* body = sealed.data() + kGcmNonceSize;
    int length = 0;
    // The nonce is read straight from the front of the message. The tag has to be set before the
    // final call, because that is where it is checked: the update has already written plaintext to
    // opened, and only the final call tells whether it is authentic. The const_cast is there
    // because the ctrl function takes a non-const pointer even when it just reads the tag.
    bool ok = EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, sealed.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(ctx.get(), opened.data(), &length, body, static_cast<int>(packet.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagSize,
                                  const_cast<uint8_t*>(body + packet.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), opened.data() + length, &length) == 1;
    if (!ok) state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpAesGcmOpen)->Apply(packetSizes);

// The one-shot functions build a cipher context per call, as the control plane uses them.
void BM_Encrypt(benchmark::State& state) {
  const Bytes packet(static_cast<size_t>(state.range(0)), 0xa5);
  for (auto _ : state) {
    // The result is a new object in each pass, so creating and destroying it is part of the
    // measured time, unlike in BM_Sealer, which reuses one buffer.
    auto sealed = tolvar::crypto::encrypt(packet, kKey);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encrypt)->Apply(packetSizes);

void BM_Decrypt(benchmark::State& state) {
  const Bytes packet(static_cast<size_t>(state.range(0)), 0xa5);
  // The message is prepared before the loop, so that only decryption is timed.
  const Bytes sealed = tolvar::crypto::encrypt(packet, kKey).value();
  for (auto _ : state) {
    auto opened = tolvar::crypto::decrypt(sealed, kKey);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decrypt)->Apply(packetSizes);

void BM_MlKem1024KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    // The result is kept from being optimised away but not unwrapped, so the time covers making
    // the pair and destroying it.
    auto pair = mlkem1024::generateKeyPair();
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_MlKem1024KeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKem1024Encaps(benchmark::State& state) {
  // One key pair serves all passes, which keeps key generation out of the encapsulation time.
  const auto pair = orDie(mlkem1024::generateKeyPair(), state);
  for (auto _ : state) {
    auto encapsulation = mlkem1024::encapsulate(pair.encapsulationKey);
    benchmark::DoNotOptimize(encapsulation);
  }
}
BENCHMARK(BM_MlKem1024Encaps)->Unit(benchmark::kMicrosecond);

void BM_MlKem1024Decaps(benchmark::State& state) {
  const auto pair = orDie(mlkem1024::generateKeyPair(), state);
  // The ciphertext must be made with the encapsulation key of this same pair. ML-KEM does not
  // report a mismatch as an error: it returns a different secret, and nothing in the loop would
  // show it.
  const auto encapsulation = orDie(mlkem1024::encapsulate(pair.encapsulationKey), state);
  for (auto _ : state) {
    auto secret = mlkem1024::decapsulate(pair.decapsulationKey, encapsulation.ciphertext);
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_MlKem1024Decaps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
