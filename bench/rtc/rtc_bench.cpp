// The WebRTC stack against itself over loopback in one process, beside a
// plain UDP socket pair measured in the same run: the ratio of the two is
// the stack's overhead (ICE, DTLS, SCTP, DCEP, threads). Also the time from
// creating the offer to both channels being open.
//
//   bench_rtc --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tolvar/log/logger.h"
#include "bench/rtc/channel_pair.h"
#include "tolvar/rtc/peer_connection.h"

namespace {

using namespace tolvar::rtc;
using namespace std::chrono_literals;
using tolvar::bench::kBatch;
using tolvar::bench::Pair;

void BM_RtcOneWay(benchmark::State& state) { tolvar::bench::channelOneWay(state); }
// Second argument: coalesced reads on the receiving socket (1) or not (0).
BENCHMARK(BM_RtcOneWay)
    ->Args({1200, 0})
    ->Args({1200, 1})
    ->Args({64, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_UdpOneWay(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  int buffer = 4 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> data(65536);
    timeval timeout{0, 100000};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (!stop.load()) {
      if (recv(receiver, data.data(), data.size(), 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<char> message(size, 0x42);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // The same kind of window as SCTP's, so that no datagram is dropped.
      while (sent - received.load(std::memory_order_relaxed) > 512) std::this_thread::yield();
      send(sender, message.data(), message.size(), 0);
      ++sent;
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.load() < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  stop = true;
  reader.join();
  close(sender);
  close(receiver);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
}
BENCHMARK(BM_UdpOneWay)->Arg(1200)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OfferToOpen(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair;
    auto start = std::chrono::steady_clock::now();
    if (!pair.connect()) {
      state.SkipWithError("channel did not open");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_OfferToOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  tolvar::log::logger().setMinimumLevel(tolvar::log::Level::Warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
