#pragma once

// An egresser: the worker that sends the packets of one destination
// address, in order, from a queue of its own. It is no thread: its queue is
// worked off by jobs on the anchor's small data-plane pool, one job at a
// time per egresser, so its packets keep their order and thousands of
// destinations cost no thread each. A packet that finds the stream, route
// or tether missing hands the egresser to the discovery pool until that
// packet is through (discovery may wait for the broker for seconds); its
// queue meanwhile keeps filling and is worked off once it returns.
//
// Ends 60 s after it last took a packet, when the anchor stops, or when
// expired by the anchor; the expiry runs at most once and never blocks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tolvar/runtime/bounded_queue.h"
#include "tolvar/runtime/cancellation.h"
#include "tolvar/runtime/timer_service.h"

namespace tolvar::anchor {

class Anchor;

class Egresser : public std::enable_shared_from_this<Egresser> {
 public:
  using Packet = std::vector<uint8_t>;

  static constexpr size_t kQueueCapacity = 1000;
  // A busy egresser turns idle again once fewer packets than this wait.
  static constexpr size_t kIdleBelow = kQueueCapacity - 100;

  static std::shared_ptr<Egresser> create(std::weak_ptr<Anchor> anchor, std::string id, std::string ip,
                                          const runtime::CancelToken& anchorToken, runtime::TimerService& timers,
                                          std::chrono::milliseconds lifetime);
  ~Egresser();
  Egresser(const Egresser&) = delete;
  Egresser& operator=(const Egresser&) = delete;

  const std::string& id() const noexcept { return id_; }
  const std::string& ip() const noexcept { return ip_; }

  enum class Accepted { queued, sent, full, ended };
  // Enqueues without waiting. On `full` or `ended` the packet is left as it
  // was, for the caller to hand on or drop.
  Accepted transferData(Packet& packet);
  // Sends the packet on the calling thread when it is next in order (no
  // job runs or waits, nothing is queued) and its stream, route and tether
  // are at hand: `sent`, with no hand-off to the data-plane pool. Otherwise
  // it is queued as by transferData, and a packet that needs discovery
  // starts it from the egresser's job. Never waits.
  Accepted sendOrQueue(Packet& packet);

  size_t queued() const { return queue_.size(); }
  std::chrono::steady_clock::time_point createdAt() const noexcept { return createdAt_; }
  void resetTimeout();
  // Expires now, on the calling thread.
  void triggerTimeout();
  bool ended() const { return ctx_.cancelled(); }
  // In the busy table (set by the tables under their lock).
  bool busy() const noexcept { return busy_.load(std::memory_order_relaxed); }

 private:
  friend class EgresserTables;
  Egresser(std::weak_ptr<Anchor> anchor, std::string id, std::string ip, const runtime::CancelToken& anchorToken);
  // Starts a job unless one runs or waits already.
  void schedule();
  // Gives up the running flag held without a job, starting one for what
  // was queued meanwhile.
  void releaseRunning();
  // Hands the egresser to the data-plane pool (it is marked running).
  void submitJob();
  // The job: works off a batch of packets, then makes way for others.
  void processQueue();
  // Sends one packet with discovery allowed, on the discovery pool, then
  // goes back to the data-plane pool.
  void discoverWith(Packet packet);
  void expire();

  const std::weak_ptr<Anchor> anchor_;
  const std::string id_;
  const std::string ip_;
  runtime::BoundedQueue<Packet> queue_;
  runtime::OneShotTimer timeout_;
  runtime::CancelSource ctx_;
  std::atomic<bool> running_{false};
  std::atomic<bool> expired_{false};
  std::atomic<bool> busy_{false};
  const std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();
};

}  // namespace tolvar::anchor
