// The receive path as one peer drives it: a sequence of data frames on one
// tether of an anchor that holds one ingress stream. Each frame is either
// bytes as they come (any frame at all), an IP packet sealed under the
// stream's key for this anchor (delivery: the checks of destination and
// source, the inbound queue), or a frame for another destination (relay:
// the bounded discoveries, the updates to the sender). No broker: every
// discovery and update fails at once, as towards an unreachable broker.
//
// Input: records of [kind: 1 byte][length: 2 bytes, big-endian][bytes].
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/data_frame.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/crypto/packet_sealer.h"
#include "tolvar/runtime/task_pool.h"
#include "tolvar/runtime/timer_service.h"

namespace tolvar::anchor {

struct ReceivePathProbe {
  static constexpr const char* kOwnSignature = "7c1f0d2e-5a4b-4c3d-9e8f-0a1b2c3d4e5f";
  static constexpr const char* kStreamID = "0b6f0c4e-3d4c-4a59-9d1e-2c8b1d2e9f00";
  static constexpr const char* kPeer = "3a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";

  std::shared_ptr<Anchor> anchor;
  std::shared_ptr<Tether> tether;
  std::unique_ptr<crypto::PacketSealer> sealer;

  ReceivePathProbe() {
    AnchorOptions options;
    options.timeout = std::chrono::milliseconds(1);
    options.relayDiscoveryThreads = 1;
    options.handlerThreads = 1;
    anchor = Anchor::NewAnchor(false, true, options);
    anchor->signature_ = kOwnSignature;
    (void)anchor->setCIDR("10.77.0.7/24");
    anchor->tasks_ = std::make_unique<runtime::TaskPool>(1, 1024, "handlers");
    anchor->timers_ = std::make_unique<runtime::TimerService>(anchor->tasks_.get());
    anchor->relayDiscovery_ = std::make_unique<runtime::TaskPool>(1, 1024, "relay discovery");
    StreamKey key;
    for (size_t i = 0; i < key.size(); ++i) key.mutableBytes()[i] = static_cast<uint8_t>(i * 13 + 1);
    sealer = std::move(*crypto::PacketSealer::create(key.bytes()));
    if (!anchor->addIngressStream(kStreamID, "10.77.0.7", kPeer, std::move(key))) std::abort();
    tether = Tether::create(anchor, kPeer, TetherSide::Answering, *anchor->timers_, std::chrono::hours(1),
                            std::chrono::hours(1));
  }

  void receive(std::span<const std::byte> frame) {
    anchor->receiveData(tether, frame);
    anchor->endReceiveRound(*tether);
  }

  void drain() {
    std::vector<Packet> packets(256);
    while (anchor->Read(packets, packets.size()) > 0) {
    }
  }
};

}  // namespace tolvar::anchor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvar::anchor::ReceivePathProbe;
  static ReceivePathProbe probe;
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t kind = data[at];
    const size_t length = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const std::span<const uint8_t> bytes(data + at + 3, length);
    at += 3 + length;
    switch (kind % 3) {
      case 0:
        probe.receive(std::as_bytes(bytes));
        break;
      case 1: {
        auto frame = tolvar::anchor::buildDataFrame(ReceivePathProbe::kOwnSignature, ReceivePathProbe::kStreamID,
                                                    tolvar::crypto::PacketSealer::sealedSize(bytes.size()));
        if (!probe.sealer->seal(bytes, frame.sealed)) break;
        probe.receive(frame.bytes);
        break;
      }
      case 2: {
        // The first byte says how long the destination is.
        const size_t dstLength = bytes.empty() ? 0 : std::min<size_t>(bytes[0], bytes.size() - 1);
        const std::string dst(reinterpret_cast<const char*>(bytes.data()) + (bytes.empty() ? 0 : 1), dstLength);
        auto frame = tolvar::anchor::buildDataFrame(dst, ReceivePathProbe::kStreamID, 40);
        probe.receive(frame.bytes);
        break;
      }
    }
  }
  probe.drain();
  return 0;
}
