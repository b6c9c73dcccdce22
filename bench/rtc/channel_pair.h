#pragma once

// Two peer connections of the WebRTC stack joined over loopback in one
// process, with an open channel "data", and the one-way throughput of that
// channel: the raw channel that the mesh's data path is measured against.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "tolvar/rtc/peer_connection.h"

namespace tolvar::bench {

// CPU time of the whole process (every thread), in seconds.
inline double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using namespace tolvar::rtc;
using namespace std::chrono_literals;

inline constexpr int kBatch = 2000;
inline constexpr size_t kWindowBytes = 1 << 20;

struct Pair {
  std::unique_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> channelA, channelB;
  std::mutex mutex;
  std::condition_variable changed;
  int opened = 0;
  std::atomic<uint64_t> received{0};
  std::vector<std::thread> couriers;

  bool connect(bool coalesceReads = false) {
    Configuration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    configuration.coalesceReads = coalesceReads;
    a = std::move(*PeerConnection::create(configuration));
    b = std::move(*PeerConnection::create(configuration));
    // Candidates go straight across on a helper thread, as over a broker.
    auto forward = [this](PeerConnection* to) {
      return [this, to](std::optional<std::string> candidate) {
        std::lock_guard lock(mutex);
        couriers.emplace_back([to, c = candidate.value_or("")] { (void)to->addRemoteCandidate(c); });
      };
    };
    a->onLocalCandidate(forward(b.get()));
    b->onLocalCandidate(forward(a.get()));
    b->onDataChannel([this](std::shared_ptr<DataChannel> channel) {
      channel->onOpen([this] { bump(); });
      channel->onMessage([this](std::span<const std::byte>, bool) {
        received.fetch_add(1, std::memory_order_relaxed);
        changed.notify_all();
      });
      std::lock_guard lock(mutex);
      channelB = channel;
    });
    channelA = *a->createDataChannel("data");
    channelA->onOpen([this] { bump(); });
    channelA->setBufferedAmountLowThreshold(kWindowBytes / 2);
    channelA->onBufferedAmountLow([this] { changed.notify_all(); });
    auto offer = *a->createOffer();
    if (!b->setRemoteDescription(offer).ok()) return false;
    auto answer = *b->createAnswer();
    if (!b->setLocalDescription(answer).ok() || !a->setLocalDescription(offer).ok() ||
        !a->setRemoteDescription(answer).ok()) {
      return false;
    }
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return opened == 2; });
  }
  void bump() {
    std::lock_guard lock(mutex);
    opened++;
    changed.notify_all();
  }
  ~Pair() {
    if (a) a->close();
    if (b) b->close();
    std::lock_guard lock(mutex);
    for (auto& courier : couriers) courier.join();
  }
};

// Messages of state.range(0) bytes from a to b, kBatch per iteration, with
// at most kWindowBytes waiting in the sender's buffer; with coalesced reads
// (Configuration::coalesceReads) when a second argument says 1.
inline void channelOneWay(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pair pair;
  if (!pair.connect(state.range(1) != 0)) {
    state.SkipWithError("channel did not open");
    return;
  }
  std::vector<std::byte> message(size, std::byte{0x42});
  uint64_t sent = 0;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (pair.channelA->bufferedAmount() > kWindowBytes) {
        std::unique_lock lock(pair.mutex);
        pair.changed.wait_for(lock, 1s, [&] { return pair.channelA->bufferedAmount() <= kWindowBytes / 2; });
      }
      if (!pair.channelA->send(message).ok()) {
        state.SkipWithError("send failed");
        return;
      }
      ++sent;
    }
    std::unique_lock lock(pair.mutex);
    if (!pair.changed.wait_for(lock, 30s, [&] { return pair.received.load() >= sent; })) {
      state.SkipWithError("messages did not arrive");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
  state.counters["cpu_us_per_msg"] = (processCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(sent);
}

}  // namespace tolvar::bench
