// The mesh's data path against the raw channel it runs on, in one process
// over loopback and in the same run:
//   BM_ForwardingPath/1400  IP packets from one anchor's outbound queue to the
//                           other's inbound queue: dispatcher, egresser,
//                           sealing, data frame, channel, receive path,
//                           opening, in order
//   BM_RawChannel/1400/0    messages of the same size on a bare channel of
//                           the rtc stack
// Both report bytes_per_second and CPU time per packet of the whole process;
// the last line gives the ratio. Run from a Release build:
//   bench_forwarding --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <map>

#include "bench/rtc/channel_pair.h"
#include "tests/anchor/mesh_stack.h"
#include "tolvar/log/logger.h"

namespace {

using namespace std::chrono_literals;
using tolvar::anchor::Anchor;
using tolvar::anchor::Packet;
using tolvar::bench::processCpuSeconds;

constexpr int kBatch = 2000;
// Packets in flight between the two queues, like a TCP window: well below
// what the channel's send buffer holds, so that none is dropped.
constexpr uint32_t kWindow = 512;

struct Mesh {
  tolvar::anchor::testing::MeshStack stack;
  std::shared_ptr<Anchor> a, b;

  Mesh() {
    tolvar::anchor::AnchorOptions options;
    options.heartbeatInterval = 1h;
    options.rtc.localAddresses = {"127.0.0.1"};
    a = stack.start("bench-a", options);
    b = stack.start("bench-b", options);
  }
  ~Mesh() {
    if (a) a->Stop();
    if (b) b->Stop();
  }
  static Mesh& get() {
    static Mesh mesh;
    return mesh;
  }
};

Packet packetTo(const tolvar::netip::Address& dst, uint32_t seq, size_t size) {
  Packet packet(size, 0x42);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(size >> 8);
  packet[3] = static_cast<uint8_t>(size);
  std::copy_n(dst.bytes16().begin() + 12, 4, packet.begin() + 16);
  for (int i = 0; i < 4; ++i) packet[20 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  return packet;
}

uint32_t seqOf(const Packet& packet) {
  return uint32_t{packet[20]} << 24 | uint32_t{packet[21]} << 16 | uint32_t{packet[22]} << 8 | packet[23];
}

// Takes what has arrived at b, waiting a little for the first; counts
// packets that arrive out of order.
struct Receiver {
  Anchor& anchor;
  uint32_t expected = 0;
  uint64_t received = 0;
  uint64_t reordered = 0;
  std::vector<Packet> batch = std::vector<Packet>(256);

  void take(std::chrono::milliseconds wait) {
    auto first = anchor.inboundQueue().pop(anchor.Ctx(), tolvar::runtime::Clock::now() + wait);
    if (!first) return;
    count(*first);
    const size_t more = anchor.Read(batch, batch.size());
    for (size_t i = 0; i < more; ++i) count(batch[i]);
  }
  void count(const Packet& packet) {
    const uint32_t seq = seqOf(packet);
    if (seq != expected) ++reordered;
    expected = seq + 1;
    ++received;
  }
};

void BM_ForwardingPath(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto& mesh = Mesh::get();
  if (!mesh.a || !mesh.b) {
    state.SkipWithError("anchors did not start");
    return;
  }
  const auto dst = *mesh.b->ip();
  Receiver receiver{*mesh.b};
  // The first packets build the stream, route and tether; the ones sent
  // while the channel opens are dropped.
  uint32_t seq = 0;
  const auto warmUntil = std::chrono::steady_clock::now() + 20s;
  while (receiver.received == 0 && std::chrono::steady_clock::now() < warmUntil) {
    (void)mesh.a->outboundQueue().tryPush(packetTo(dst, seq++, size));
    receiver.take(10ms);
  }
  if (receiver.received == 0) {
    state.SkipWithError("no packet arrived");
    return;
  }
  while (receiver.expected < seq) {
    const uint64_t before = receiver.received;
    receiver.take(200ms);
    if (receiver.received == before) break;
  }
  receiver.reordered = 0;
  receiver.expected = seq;
  uint64_t sentInRun = 0;
  const uint64_t receivedBefore = receiver.received;
  const uint64_t droppedBefore = mesh.a->droppedPackets();
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      while (seq - receiver.expected >= kWindow) receiver.take(1s);
      mesh.a->outboundQueue().tryPush(packetTo(dst, seq++, size));
      ++sentInRun;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (receiver.expected < seq && std::chrono::steady_clock::now() < deadline) receiver.take(100ms);
    if (receiver.expected < seq) {
      state.SkipWithError("packets did not arrive");
      return;
    }
  }
  const uint64_t delivered = receiver.received - receivedBefore;
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.SetBytesProcessed(static_cast<int64_t>(delivered * size));
  state.counters["cpu_us_per_packet"] = (processCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(sentInRun);
  state.counters["reordered"] = static_cast<double>(receiver.reordered);
  state.counters["dropped"] = static_cast<double>(mesh.a->droppedPackets() - droppedBefore);
  // One egresser serves the address: its packets must keep their order.
  if (receiver.reordered > 0) state.SkipWithError("packets arrived out of order");
}
BENCHMARK(BM_ForwardingPath)->Arg(1400)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawChannel(benchmark::State& state) { tolvar::bench::channelOneWay(state); }
BENCHMARK(BM_RawChannel)->Args({1400, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints as usual and keeps the mean throughput of each benchmark for the
// ratio: the "mean" aggregate when there are repetitions, else the runs'.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      failed = failed || run.error_occurred;
      if (run.error_occurred) continue;
      auto found = run.counters.find("bytes_per_second");
      if (found == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "mean") means[name] = found->second.value;
        continue;
      }
      auto& [sum, count] = runsOf[name];
      sum += found->second.value;
      ++count;
    }
  }
  bool failed = false;
  double mean(const std::string& name) const {
    if (auto found = means.find(name); found != means.end()) return found->second;
    auto found = runsOf.find(name);
    return found == runsOf.end() || found->second.second == 0 ? 0 : found->second.first / found->second.second;
  }

 private:
  std::map<std::string, double> means;
  std::map<std::string, std::pair<double, int>> runsOf;
};

}  // namespace

int main(int argc, char** argv) {
  tolvar::log::logger().setMinimumLevel(tolvar::log::Level::Warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double forwarding = reporter.mean("BM_ForwardingPath");
  const double raw = reporter.mean("BM_RawChannel");
  if (forwarding > 0 && raw > 0) {
    std::printf("forwarding/raw channel throughput: %.2fx (%.0f vs %.0f Mbit/s)\n", forwarding / raw,
                forwarding * 8 / 1e6, raw * 8 / 1e6);
  }
  benchmark::Shutdown();
  return reporter.failed ? 1 : 0;
}
