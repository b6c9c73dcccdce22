#pragma once

// Packets the anchor dropped, counted by why. Each reason is an atomic of
// its own: the data path only adds, never locks.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvar::anchor {

enum class DropReason : size_t {
  // Outbound
  malformedHeader,    // the machine's packet does not parse as IPv4 or IPv6
  unservable,         // multicast, broadcast, link-local, unspecified
  egresserBound,      // every egresser the address may have is busy
  egresserEnded,      // the egresser ended as it took the packet
  discoveryBusy,      // another egresser of the address is discovering
  noPath,             // no stream, route or tether could be found or used
  sendBufferFull,     // the tether's channel holds all it may
  // Inbound and relayed
  malformedFrame,     // a data frame that does not decode
  heldBytesBound,     // the bytes held for later reached their bound
  inboundQueueClosed, // the anchor stopped while the packet waited
  badStreamId,        // the frame names no stream of ours
  noIngressStream,    // the stream has ended here
  undecryptable,      // the packet does not open under the stream's key
  foreignDestination, // the packet is for another address than the stream's
  forgedSource,       // a source no peer sends from
  badRelayDestination,// a destination no signature can be
  relayBound,         // too many of a peer's relay destinations are looked for
  count
};

inline constexpr size_t kDropReasonCount = static_cast<size_t>(DropReason::count);

// The reason's name in status texts and metric labels.
std::string_view dropReasonName(DropReason reason) noexcept;

class DropCounters {
 public:
  void add(DropReason reason) noexcept {
    counts_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t count(DropReason reason) const noexcept {
    return counts_[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }
  uint64_t total() const noexcept {
    uint64_t sum = 0;
    for (const auto& c : counts_) sum += c.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  std::array<std::atomic<uint64_t>, kDropReasonCount> counts_{};
};

}  // namespace tolvar::anchor
