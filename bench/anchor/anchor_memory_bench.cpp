// Memory of a new anchor: its two million-packet queues must cost nothing
// until packets arrive. Reports heap bytes in use per anchor (glibc's
// mallinfo2, so every allocator user counts, libcurl included), measured over
// many anchors so one-time set-up drops out, and the growth per queued packet.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

#include "tolvar/anchor/anchor.h"

namespace {

using tolvar::anchor::Anchor;
using tolvar::anchor::Packet;

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_NewAnchorHeap(benchmark::State& state) {
  constexpr int kAnchors = 200;
  // Warm-up: libcurl's global state and the logger exist before measuring.
  { auto warm = Anchor::NewAnchor(false, true); }
  double perAnchor = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Anchor>> anchors;
    anchors.reserve(kAnchors);
    size_t before = heapInUse();
    for (int i = 0; i < kAnchors; ++i) anchors.push_back(Anchor::NewAnchor(i % 2 == 0, true));
    perAnchor = static_cast<double>(heapInUse() - before) / kAnchors;
    benchmark::DoNotOptimize(anchors.data());
  }
  state.counters["heap_bytes_per_anchor"] = perAnchor;
  state.counters["sizeof_Anchor"] = sizeof(Anchor);
  state.counters["queue_capacity"] = static_cast<double>(tolvar::anchor::kPacketQueueCapacity);
}
BENCHMARK(BM_NewAnchorHeap)->Iterations(5)->Unit(benchmark::kMicrosecond);

// Queue overhead per waiting packet (the packet's own bytes excluded).
void BM_QueuedPacketOverhead(benchmark::State& state) {
  const int packets = static_cast<int>(state.range(0));
  double perPacket = 0;
  for (auto _ : state) {
    auto anchor = Anchor::NewAnchor(false, true);
    std::vector<Packet> made(packets);
    size_t before = heapInUse();
    for (auto& p : made) anchor->inboundQueue().tryPush(std::move(p));
    perPacket = static_cast<double>(heapInUse() - before) / packets;
  }
  state.counters["queue_bytes_per_packet"] = perPacket;
}
BENCHMARK(BM_QueuedPacketOverhead)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
