// Time from RTC to an open data channel between two anchors on loopback,
// through the development API server and a real mosquitto with mutual TLS:
// the broker handshake (offer, answer, sync, trickled candidates), ICE,
// DTLS and SCTP. Each repetition builds one tether and tears it down.
//   bench_tether_setup --benchmark_repetitions=20 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "tests/anchor/mesh_stack.h"
#include "tolvar/anchor/tether.h"

namespace {

using namespace std::chrono_literals;
using tolvar::anchor::testing::eventually;

struct Pair {
  tolvar::anchor::testing::MeshStack stack;
  std::shared_ptr<tolvar::anchor::Anchor> a, b;

  Pair() {
    tolvar::anchor::AnchorOptions options;
    options.heartbeatInterval = 1h;
    options.rtc.localAddresses = {"127.0.0.1"};
    a = stack.start("bench-a", options);
    b = stack.start("bench-b", options);
  }
  ~Pair() {
    if (a) a->Stop();
    if (b) b->Stop();
  }
};

void BM_TetherSetup(benchmark::State& state) {
  static Pair pair;
  if (!pair.a || !pair.b) {
    state.SkipWithError("anchors did not start");
    return;
  }
  auto& a = *pair.a;
  auto& b = *pair.b;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto tether = a.RTC(b.signature());
    if (!tether || !eventually([&] { return a.dataChans().contains(b.signature()); })) {
      state.SkipWithError("no tether");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (*tether)->triggerTimeout();
    eventually([&] { return b.tethers().empty(); });
  }
}
BENCHMARK(BM_TetherSetup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
