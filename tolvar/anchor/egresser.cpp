#include "tolvar/anchor/egresser.h"

#include "tolvar/anchor/anchor.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/task_pool.h"

namespace tolvar::anchor {
namespace {

// Packets one job sends before the egresser makes way for the others on
// the data-plane pool.
constexpr size_t kPacketsPerJob = 64;

}  // namespace

std::shared_ptr<Egresser> Egresser::create(std::weak_ptr<Anchor> anchor, std::string id, std::string ip,
                                           const runtime::CancelToken& anchorToken, runtime::TimerService& timers,
                                           std::chrono::milliseconds lifetime) {
  std::shared_ptr<Egresser> egresser(new Egresser(std::move(anchor), std::move(id), std::move(ip), anchorToken));
  egresser->timeout_ = timers.schedule(lifetime, [weak = std::weak_ptr<Egresser>(egresser)] {
    if (auto self = weak.lock()) self->expire();
  });
  return egresser;
}

Egresser::Egresser(std::weak_ptr<Anchor> anchor, std::string id, std::string ip,
                   const runtime::CancelToken& anchorToken)
    : anchor_(std::move(anchor)),
      id_(std::move(id)),
      ip_(std::move(ip)),
      queue_(kQueueCapacity),
      ctx_(anchorToken) {}

Egresser::~Egresser() { timeout_.cancel(); }

Egresser::Accepted Egresser::transferData(Packet& packet) {
  if (!ctx_.cancelled() && queue_.tryPush(std::move(packet))) {
    schedule();
    return Accepted::queued;
  }
  return ctx_.cancelled() ? Accepted::ended : Accepted::full;
}

Egresser::Accepted Egresser::sendOrQueue(Packet& packet) {
  if (ctx_.cancelled()) return Accepted::ended;
  // A job that runs or waits (discovery included) sends what is queued in
  // order: this packet goes behind them.
  if (running_.exchange(true)) return transferData(packet);
  auto anchor = anchor_.lock();
  if (anchor && queue_.size() == 0) {
    timeout_.restart();
    auto attempt = anchor->transferData(ip_, packet, Anchor::Discovery::never);
    if (!attempt.needsDiscovery) {
      anchor->settleTransfer(attempt);
      releaseRunning();
      return Accepted::sent;
    }
  }
  // Queued for the job this thread now starts; discovery may wait for the
  // broker, which is the job's to do on the discovery pool.
  if (ctx_.cancelled() || !queue_.tryPush(std::move(packet))) {
    releaseRunning();
    return ctx_.cancelled() ? Accepted::ended : Accepted::full;
  }
  submitJob();
  return Accepted::queued;
}

void Egresser::releaseRunning() {
  running_.store(false);
  // A packet queued while the flag was held found no job to take it.
  if (queue_.size() > 0 && !running_.exchange(true)) submitJob();
}

void Egresser::schedule() {
  if (running_.exchange(true)) return;
  submitJob();
}

void Egresser::submitJob() {
  auto anchor = anchor_.lock();
  if (anchor && anchor->dataPlane_ && anchor->dataPlane_->submit([self = shared_from_this()] { self->processQueue(); })) {
    return;
  }
  // The pool is stopping (or full): the next packet queued tries again.
  running_.store(false);
}

void Egresser::processQueue() {
  auto anchor = anchor_.lock();
  for (size_t sent = 0; sent < kPacketsPerJob; ++sent) {
    if (!anchor || ctx_.cancelled()) {
      running_.store(false);
      return;
    }
    auto packet = queue_.tryPop();
    if (!packet) {
      running_.store(false);
      // A packet queued between the empty pop and the flag would wait for
      // the next one: look once more, unless its own job has started.
      if (queue_.size() == 0 || running_.exchange(true)) return;
      continue;
    }
    timeout_.restart();
    auto attempt = anchor->transferData(ip_, *packet, Anchor::Discovery::never);
    if (attempt.needsDiscovery) {
      if (anchor->egressers_.beginDiscovery(ip_)) {
        discoverWith(std::move(*packet));
        return;
      }
      // Another egresser of this address discovers right now; this one's
      // packets would only queue behind it.
      anchor->countDropped(DropReason::discoveryBusy);
      continue;
    }
    anchor->settleTransfer(attempt);
    if (busy() && queue_.size() < kIdleBelow) anchor->egressers_.makeIdle(shared_from_this());
  }
  submitJob();
}

void Egresser::discoverWith(Packet packet) {
  auto anchor = anchor_.lock();
  auto job = [self = shared_from_this(), packet = std::move(packet)] {
    if (auto anchor = self->anchor_.lock()) {
      if (!self->ctx_.cancelled()) anchor->settleTransfer(anchor->transferData(self->ip_, packet));
      anchor->egressers_.endDiscovery(self->ip_);
    }
    self->submitJob();
  };
  if (anchor && anchor->discovery_ && anchor->discovery_->submit(std::move(job))) return;
  if (anchor) {
    anchor->egressers_.endDiscovery(ip_);
    anchor->countDropped(DropReason::noPath);
  }
  submitJob();
}

void Egresser::resetTimeout() { timeout_.restart(); }

void Egresser::triggerTimeout() {
  timeout_.cancel();
  expire();
}

void Egresser::expire() {
  if (expired_.exchange(true)) return;
  ctx_.cancel();
  // Nothing enters the queue after this; what waits in it is dropped.
  queue_.close();
  const size_t left = queue_.size();
  queue_.clear();
  auto anchor = anchor_.lock();
  if (!anchor) return;
  anchor->egressers_.remove(*this);
  const std::string name = anchor->name();
  log::info("Anchor {} terminated egresser to {}", name, ip_);
  if (left > 0) log::error("Anchor {} egresser has {} packets in the queue but was terminated", name, left);
}

}  // namespace tolvar::anchor
