// How long the mesh takes to set up what a first packet needs, between
// anchors on loopback through the development API server and a real
// mosquitto with mutual TLS:
//   BM_ArpRoundTrip  ARP request on the domain topic and the destination's answer
//   BM_StreamSetup   ML-KEM-1024 key pair, stream request and response, encapsulation,
//                    decapsulation, the identifier decrypted, sealer and opener prepared
//   BM_TetherSetup   RTC to an open data channel: offer, answer, sync, trickled
//                    candidates, ICE, DTLS and SCTP
// Each repetition builds one entry and expires it again:
//   bench_mesh_setup --benchmark_repetitions=50 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "tests/anchor/mesh_stack.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"

namespace {

using namespace std::chrono_literals;
using tolvar::anchor::testing::eventually;

struct Mesh {
  tolvar::anchor::testing::MeshStack stack;
  std::shared_ptr<tolvar::anchor::Anchor> a, b, portal;

  Mesh() {
    tolvar::anchor::AnchorOptions options;
    options.heartbeatInterval = 1h;
    options.rtc.localAddresses = {"127.0.0.1"};
    a = stack.start("bench-a", options);
    b = stack.start("bench-b", options);
    portal = stack.start("gw-two", options, true);
  }
  ~Mesh() {
    for (auto* anchor : {a.get(), b.get(), portal.get()}) {
      if (anchor) anchor->Stop();
    }
  }
  static Mesh& get() {
    static Mesh mesh;
    return mesh;
  }
  bool ready() const { return a && b && portal; }
};

template <typename Step>
void timeEach(benchmark::State& state, Step step) {
  auto& mesh = Mesh::get();
  if (!mesh.ready()) {
    state.SkipWithError("anchors did not start");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto undo = step(mesh);
    if (!undo) {
      state.SkipWithError("set-up failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    undo();
  }
}

void BM_ArpRoundTrip(benchmark::State& state) {
  timeEach(state, [](Mesh& mesh) -> std::function<void()> {
    auto route = mesh.a->ARP(mesh.b->signature());
    if (!route) return nullptr;
    return [route = *route] { route->triggerTimeout(); };
  });
}

void BM_StreamSetup(benchmark::State& state) {
  timeEach(state, [](Mesh& mesh) -> std::function<void()> {
    auto stream = mesh.a->Stream("8.8.8.8");
    if (!stream) return nullptr;
    return [stream = *stream] { stream->triggerTimeout(); };
  });
}

void BM_TetherSetup(benchmark::State& state) {
  timeEach(state, [](Mesh& mesh) -> std::function<void()> {
    auto& a = *mesh.a;
    auto& b = *mesh.b;
    auto tether = a.RTC(b.signature());
    if (!tether || !eventually([&] { return a.dataChans().contains(b.signature()); })) return nullptr;
    return [&a, &b, tether = *tether] {
      tether->triggerTimeout();
      eventually([&] { return b.tethers().empty() && a.tethers().empty(); });
    };
  });
}

BENCHMARK(BM_ArpRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamSetup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TetherSetup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
