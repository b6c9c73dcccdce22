// Data frames arriving on tethers' channels: one task per frame, off the
// rtc loop. Every frame restarts its tether's expiry; delivery to this
// anchor and relaying toward other anchors build on streams and routes.
#include <vector>

#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/task_pool.h"

namespace tolvar::anchor {

void Anchor::receiveDataSoon(const std::shared_ptr<Tether>& tether, std::span<const std::byte> message) {
  if (!tasks_) return;
  // Frames waiting for a task are bounded by their bytes, so a peer that
  // sends faster than they are handled costs frames, not memory.
  const size_t size = message.size();
  if (queuedFrameBytes_.fetch_add(size) + size > kMaxQueuedFrameBytes) {
    queuedFrameBytes_.fetch_sub(size);
    return;
  }
  std::vector<std::byte> frame(message.begin(), message.end());
  const bool queued = tasks_->submit([self = weak_from_this(), weak = std::weak_ptr<Tether>(tether),
                                      frame = std::move(frame)] {
    auto anchor = self.lock();
    if (!anchor) return;
    anchor->queuedFrameBytes_.fetch_sub(frame.size());
    if (auto tether = weak.lock()) anchor->receiveData(*tether, frame);
  });
  if (!queued) queuedFrameBytes_.fetch_sub(size);
}

void Anchor::receiveData(Tether& tether, std::span<const std::byte> frame) {
  tether.resetTimeout();
  if (options_.onDataFrame) options_.onDataFrame(tether.peerSignature(), frame);
}

}  // namespace tolvar::anchor
