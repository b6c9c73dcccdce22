#pragma once

// What the receive path keeps per tether, so that the frames of one tether
// reach the inbound queue in the order they arrived (a TCP flow whose
// segments are reordered collapses its window):
// - the ingress stream of the last frame, so that a tether's steady flow
//   opens frames without a table lookup (touched only on the tether's rtc
//   loop thread, one frame at a time);
// - the packets opened in the current round of the loop (touched only on
//   the loop thread), put on the inbound queue together at the round's end
//   so that the ingress pump is woken once per round, not once per packet;
// - packets parked while the inbound queue is full, in order, for a task
//   that waits for room; while any are parked, later packets park behind
//   them instead of overtaking.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvar::anchor {

class IngressStream;

struct TetherInbox {
  std::shared_ptr<IngressStream> lastStream;
  std::vector<std::vector<uint8_t>> received;

  std::mutex parkedMutex;
  std::deque<std::vector<uint8_t>> parked;
  bool draining = false;                  // a task owns the parked packets
  std::atomic<bool> hasParked{false};     // cleared only once they are all queued
};

}  // namespace tolvar::anchor
