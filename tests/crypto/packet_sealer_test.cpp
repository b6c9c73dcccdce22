#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tolvar/crypto/gcm_core.h"
#include "tolvar/crypto/packet_sealer.h"

namespace tolvar::crypto {
namespace {

const Bytes kKey(32, 0x11);

std::unique_ptr<PacketSealer> makeSealer(NonceBudget budget = {}) {
  auto sealer = PacketSealer::create(kKey, budget);
  EXPECT_TRUE(sealer) << sealer.error().text();
  return std::move(*sealer);
}

std::unique_ptr<PacketOpener> makeOpener(const Bytes& key = kKey) {
  auto opener = PacketOpener::create(key);
  EXPECT_TRUE(opener) << opener.error().text();
  return std::move(*opener);
}

TEST(PacketSealer, SpeaksTheSameFormAsEncryptAndDecrypt) {
  auto sealer = makeSealer();
  auto opener = makeOpener();
  for (size_t size : {0u, 1u, 64u, 1500u}) {
    const Bytes packet(size, static_cast<uint8_t>(size));
    auto sealed = sealer->seal(packet);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), size + kGcmOverhead);
    auto viaDecrypt = decrypt(*sealed, kKey);
    ASSERT_TRUE(viaDecrypt) << size;
    EXPECT_EQ(*viaDecrypt, packet);

    auto encrypted = encrypt(packet, kKey);
    ASSERT_TRUE(encrypted);
    auto viaOpener = opener->open(*encrypted);
    ASSERT_TRUE(viaOpener) << size;
    EXPECT_EQ(*viaOpener, packet);
  }
}

TEST(PacketSealer, RefusesBadKeysAndBuffers) {
  EXPECT_EQ(PacketSealer::create(Bytes(20)).error().text(), "invalid key length: must be 16, 24, or 32 bytes");
  EXPECT_EQ(PacketOpener::create(Bytes(0)).error().text(), "invalid key length: must be 16, 24, or 32 bytes");
  auto sealer = makeSealer();
  Bytes tooSmall(10);
  EXPECT_FALSE(sealer->seal(Bytes(1), tooSmall));
  auto opener = makeOpener();
  auto sealed = sealer->seal(Bytes(8, 1));
  ASSERT_TRUE(sealed);
  Bytes shortOut(7);
  EXPECT_FALSE(opener->open(*sealed, shortOut));
}

TEST(PacketOpener, FailsLikeDecryptAndLeavesNoPlaintextBehind) {
  auto sealer = makeSealer();
  auto opener = makeOpener();
  const Bytes packet(100, 0xab);
  auto sealed = sealer->seal(packet);
  ASSERT_TRUE(sealed);
  Bytes tampered = *sealed;
  tampered.back() ^= 1;

  Bytes out(packet.size(), 0xee);
  auto opened = opener->open(tampered, out);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "failed to decrypt: message authentication failed");
  EXPECT_EQ(out, Bytes(packet.size(), 0)) << "the decrypted bytes of a rejected frame must not survive";

  EXPECT_EQ(opener->open(Bytes(11)).error().text(), "ciphertext too short");
  EXPECT_EQ(opener->open(Bytes(27)).error().text(), "failed to decrypt: message authentication failed");
  EXPECT_FALSE(makeOpener(Bytes(32, 0x12))->open(*sealed));
}

TEST(PacketSealer, AsksForANewKeyAndThenRefusesPastItsBudget) {
  auto sealer = makeSealer({.rekeyAfter = 2, .refuseAfter = 3});
  const Bytes packet(10);
  ASSERT_TRUE(sealer->seal(packet));
  EXPECT_FALSE(sealer->needsRekey());
  ASSERT_TRUE(sealer->seal(packet));
  EXPECT_TRUE(sealer->needsRekey());
  ASSERT_TRUE(sealer->seal(packet));
  auto refused = sealer->seal(packet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "key has sealed 3 packets, the most one key may seal");
  EXPECT_EQ(NonceBudget{}.rekeyAfter, uint64_t{1} << 31);
}

// With every slot leased, one more caller still gets a working context of
// its own, and all of them draw distinct nonces.
TEST(GcmContextPool, LendsATemporaryContextWhenEverySlotIsBusy) {
  auto pool = gcm::ContextPool::create(kKey, /*encrypt=*/true);
  ASSERT_TRUE(pool);
  std::vector<gcm::ContextPool::Lease> leases;
  std::set<Bytes> nonces;
  for (size_t i = 0; i <= (*pool)->slotCount(); ++i) {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    Bytes sealed(kGcmNonceSize + 5 + kGcmTagSize);
    const auto nonce = std::span(sealed).first<kGcmNonceSize>();
    ASSERT_TRUE(lease->takeNonce(nonce));
    nonces.insert(Bytes(nonce.begin(), nonce.end()));
    ASSERT_TRUE(gcm::sealWith(lease->get(), nonce, Bytes(5, 7), std::span(sealed).subspan(kGcmNonceSize)));
    auto opened = decrypt(sealed, kKey);
    ASSERT_TRUE(opened) << "lease " << i;
    EXPECT_EQ(*opened, Bytes(5, 7));
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(nonces.size(), leases.size());
}

// More threads than the pool has slots, so both the slots and the fallback
// path run concurrently. Also run under ThreadSanitizer.
TEST(PacketSealer, SealsAndOpensFromManyThreadsAtOnce) {
  auto sealer = makeSealer();
  auto opener = makeOpener();
  constexpr int kThreads = 12;
  constexpr int kPackets = 300;
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Bytes packet(64 + t);
        Bytes sealed(PacketSealer::sealedSize(packet.size()));
        Bytes opened(packet.size());
        for (int i = 0; i < kPackets; ++i) {
          packet[0] = static_cast<uint8_t>(i);
          packet[1] = static_cast<uint8_t>(t);
          auto result = sealer->seal(packet, sealed);
          auto size = opener->open(sealed, opened);
          if (!result || !size || *size != packet.size() || opened != packet) {
            ++failures[t];
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(sealer->sealedCount(), uint64_t{kThreads} * kPackets);
}

// A nonce repeated under one GCM key gives away the authentication key: the
// nonces of every sealed packet differ, from one thread (one slot's batch
// after batch) and from several at once (many slots, slots lent between
// threads).
TEST(PacketSealer, NeverRepeatsANonce) {
  auto nonceOf = [](const Bytes& sealed) { return std::string(sealed.begin(), sealed.begin() + kGcmNonceSize); };
  {
    auto sealer = makeSealer();
    std::set<std::string> nonces;
    Bytes packet(40), sealed(PacketSealer::sealedSize(packet.size()));
    for (int i = 0; i < 4000; ++i) {
      ASSERT_TRUE(sealer->seal(packet, sealed));
      nonces.insert(nonceOf(sealed));
    }
    EXPECT_EQ(nonces.size(), 4000u);
  }
  auto sealer = makeSealer();
  constexpr int kThreads = 8;
  constexpr int kPackets = 1000;
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Bytes packet(40), sealed(PacketSealer::sealedSize(packet.size()));
        for (int i = 0; i < kPackets; ++i) {
          if (sealer->seal(packet, sealed)) seen[t].push_back(nonceOf(sealed));
        }
      });
    }
  }
  std::set<std::string> all;
  size_t sealed = 0;
  for (const auto& nonces : seen) {
    sealed += nonces.size();
    all.insert(nonces.begin(), nonces.end());
  }
  EXPECT_EQ(sealed, size_t{kThreads} * kPackets);
  EXPECT_EQ(all.size(), sealed);
}

}  // namespace
}  // namespace tolvar::crypto
