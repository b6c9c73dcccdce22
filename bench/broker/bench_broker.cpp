// Control-plane latency between two anchors through a real mosquitto with
// mutual TLS on loopback: request/reply round trips (median and p99) and
// the rate of one-way messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "tests/support/mosquitto_broker.h"
#include "tolvar/broker/control_plane.h"

namespace {

using namespace std::chrono_literals;
using tolvar::broker::ControlPlane;
using tolvar::broker::ControlPlaneSettings;

// Members are built from the top down, so the broker can take pki, and the planes find the handler
// pool and cancel source they are created with.
struct Pair {
  tolvar::testing::TestPki pki;
  tolvar::testing::MosquittoBroker broker{pki};
  tolvar::runtime::TaskPool handlers{4};
  tolvar::runtime::CancelSource ctx;
  std::unique_ptr<ControlPlane> requester, responder;
  std::mutex mutex;
  std::condition_variable_any arrived;
  uint64_t oneWay = 0;

  // Both planes share the domain topic and key and differ only in signature, which also goes into
  // the client certificate's request and serves as the anchor name.
  std::unique_ptr<ControlPlane> plane(const std::string& signature) {
    auto identity = pki.issueClient(signature);
    ControlPlaneSettings settings;
    settings.anchorName = signature;
    settings.signature = signature;
    settings.domainTopic = "bench-domain";
    settings.domainKey.assign(32, 3);
    settings.mqtt.host = "127.0.0.1";
    settings.mqtt.port = broker.port();
    settings.mqtt.tls = std::move(*tolvar::broker::buildClientTlsContext(
        {pki.caPem(), identity.certPem, identity.keyPem, "127.0.0.1"}));
    auto made = ControlPlane::create(std::move(settings), handlers, ctx.token());
    (void)(*made)->waitConnected(tolvar::broker::Clock::now() + 10s);
    return std::move(*made);
  }

  Pair() {
    requester = plane("requester");
    responder = plane("responder");
    (void)requester->startHandling([](const auto&, const auto&) {});
    (void)responder->startHandling([this](const tolvar::broker::MqttMessage& publish, const tolvar::broker::Envelope& e) {
      // Only ARP_REQUEST is answered, which completes TransmitMsg on the requester. Any other type
      // just raises oneWay, which is how the STREAM_UPDATE messages are counted.
      if (e.header.type() == tolvar::ARP_REQUEST) {
        (void)responder->ReplyMsg(publish, tolvar::ARP_RESPONSE, "answer");
      } else {
        std::lock_guard lock(mutex);
        ++oneWay;
        arrived.notify_all();
      }
    });
  }
  // The responder's handler uses mutex, arrived and oneWay, which are declared after the planes
  // and so would be destroyed before them. Resetting the planes and stopping the pool here comes
  // ahead of that.
  ~Pair() {
    requester.reset();
    responder.reset();
    handlers.stop();
  }
};

// Built on first use and shared by both benchmarks, so oneWay carries over from one run to the
// next.
Pair& pair() {
  static Pair instance;
  return instance;
}

void BM_TransmitRoundTrip(benchmark::State& state) {
  Pair& p = pair();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = p.requester->TransmitMsg("responder", tolvar::ARP_REQUEST, "question");
    if (!reply) state.SkipWithError(reply.error().text().c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // With the 1000 sorted samples the median is index 500 and the p99 is index 990, which leaves
    // nine slower samples above it.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_TransmitRoundTrip)->Iterations(1000)->UseRealTime();

void BM_OneWayRate(benchmark::State& state) {
  Pair& p = pair();
  constexpr uint64_t kBatch = 1000;
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard lock(p.mutex);
      // The target is relative because oneWay is never reset: if it stands at 1000, this batch
      // waits for 2000. It is read before sending, so early arrivals count too.
      target = p.oneWay + kBatch;
    }
    for (uint64_t i = 0; i < kBatch; ++i) (void)p.requester->SendMsg("responder", tolvar::STREAM_UPDATE, "update");
    std::unique_lock lock(p.mutex);
    // A failed send is not noticed above; it shows up here, as a count still short of the target
    // after 30 s.
    if (!p.arrived.wait_for(lock, 30s, [&] { return p.oneWay >= target; })) state.SkipWithError("messages lost");
  }
  state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneWayRate)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
