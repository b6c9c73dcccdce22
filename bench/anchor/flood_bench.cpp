// What one member of the domain costs an anchor by flooding it, between
// anchors on loopback through the development API server and a real
// mosquitto with mutual TLS: the member tethers to the victim and sends it
// frames for destinations that do not exist and frames under identifiers as
// long as it likes. The victim's time to its first packet to a new peer is
// measured quiet and right after the flood, and the process's peak RSS
// (every anchor, the API server and this program) after both.
//   bench_anchor_flood [frames for nobody] [frames with long identifiers] [identifier bytes]
// The last line reads "flooded/quiet first-packet time: <ratio>x".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/anchor/mesh_stack.h"
#include "tolvar/anchor/data_frame.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/crypto/uuid.h"
#include "tolvar/rtc/data_channel.h"

namespace {

using namespace std::chrono_literals;
using tolvar::anchor::Anchor;
using tolvar::anchor::Packet;
using tolvar::anchor::testing::eventually;

Packet ipv4To(const tolvar::netip::Address& dst, uint32_t seq) {
  Packet packet(64);
  packet[0] = 0x45;
  packet[3] = 64;
  packet[8] = 64;
  packet[9] = 17;
  packet[12] = 192;
  packet[14] = 2;
  packet[15] = 1;
  std::copy_n(dst.bytes16().begin() + 12, 4, packet.begin() + 16);
  for (int i = 0; i < 4; ++i) packet[20 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  return packet;
}

// From the first packet put on `from`'s queue until one arrives at `to`:
// one packet every millisecond meanwhile, as an application retrying would.
std::chrono::duration<double, std::milli> firstPacketTime(Anchor& from, Anchor& to) {
  const auto start = std::chrono::steady_clock::now();
  uint32_t seq = 0;
  const bool arrived = eventually(
      [&] {
        (void)from.outboundQueue().tryPush(ipv4To(*to.ip(), seq++));
        std::this_thread::sleep_for(1ms);
        std::vector<Packet> batch(64);
        return to.Read(batch, batch.size()) > 0;
      },
      600s);
  if (!arrived) std::fprintf(stderr, "no packet arrived within 600 s\n");
  return std::chrono::steady_clock::now() - start;
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int nobodyFrames = argc > 1 ? std::stoi(argv[1]) : 400;
  const int longIdFrames = argc > 2 ? std::stoi(argv[2]) : 4096;
  const size_t idBytes = argc > 3 ? std::stoul(argv[3]) : 200'000;

  tolvar::anchor::testing::MeshStack stack;
  tolvar::anchor::AnchorOptions options;
  options.heartbeatInterval = 1h;
  options.rtc.localAddresses = {"127.0.0.1"};
  auto victim = stack.start("victim", options);
  auto member = stack.start("member", options);
  auto quiet = stack.start("quiet-peer", options);
  auto flooded = stack.start("flooded-peer", options);
  if (!victim || !member || !quiet || !flooded) return 1;

  const auto quietTime = firstPacketTime(*victim, *quiet);
  std::printf("quiet first-packet time: %.1f ms\n", quietTime.count());

  auto tether = member->RTC(victim->signature());
  if (!tether) return 1;
  std::shared_ptr<tolvar::rtc::DataChannel> channel;
  if (!eventually([&] { return (channel = (*tether)->dc()) && channel->isOpen(); }, 60s)) return 1;
  const auto floodStart = std::chrono::steady_clock::now();
  size_t sentBytes = 0;
  for (int i = 0; i < nobodyFrames; ++i) {
    auto frame = tolvar::anchor::buildDataFrame(*tolvar::crypto::uuidV4(), *tolvar::crypto::uuidV4(), 40);
    sentBytes += frame.bytes.size();
    (void)channel->send(std::move(frame.bytes));
  }
  const std::string longId(idBytes, 'x');
  for (int i = 0; i < longIdFrames; ++i) {
    auto frame = tolvar::anchor::buildDataFrame(victim->signature(), std::to_string(i) + longId, 40);
    sentBytes += frame.bytes.size();
    // Paced by the channel's send buffer: what a member can push.
    for (;;) {
      auto sent = channel->send(std::span<const std::byte>(frame.bytes));
      if (sent || sent.error().code() != tolvar::Errc::full) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::printf("flood: %d frames for nobody, %d frames with %zu-byte identifiers, %.1f MB in %.1f s\n", nobodyFrames,
              longIdFrames, idBytes, static_cast<double>(sentBytes) / 1e6,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count());

  const auto floodedTime = firstPacketTime(*victim, *flooded);
  std::printf("flooded first-packet time: %.1f ms\n", floodedTime.count());
  std::printf("peak RSS: %.0f MiB (the whole process: four anchors, the API server, this program)\n", peakRssMiB());
  for (auto* anchor : {victim.get(), member.get(), quiet.get(), flooded.get()}) anchor->Stop();
  std::printf("flooded/quiet first-packet time: %.2fx\n", floodedTime.count() / quietTime.count());
  return 0;
}
