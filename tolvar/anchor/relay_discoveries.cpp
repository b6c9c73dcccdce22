/*
 * Decides for each relayed frame whether it may wait for its destination's discovery, and keeps
 * the counts that bound this. The first frame admitted for a destination tells the caller to start
 * the discovery, and later ones join it. Every `discover` must be followed by finish, which alone
 * frees the entry and its counts and returns the frames. One mutex covers both, so entries and
 * counts change together.
 */
#include "tolvar/anchor/relay_discoveries.h"

#include <algorithm>

namespace tolvar::anchor {

RelayDiscoveries::Admission RelayDiscoveries::admit(const std::string& dst, Waiting& waiting,
                                                    Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (isUnreachable(dst, now)) return Admission::unreachable;
  auto held = framesByPeer_.find(waiting.peer);
  const size_t peerFrames = held == framesByPeer_.end() ? 0 : held->second;
  if (peerFrames >= settings_.framesPerPeer) return Admission::refused;
  auto pending = pending_.find(dst);
  // Joining costs the sender a frame but no discovery: with perPeer at 2 and two of its own
  // running, a peer can still add frames to a third that another peer started.
  if (pending != pending_.end()) {
    if (pending->second.frames.size() >= settings_.framesPerDestination) return Admission::refused;
    ++framesByPeer_[waiting.peer];
    ++frames_;
    pending->second.frames.push_back(std::move(waiting));
    return Admission::wait;
  }
  auto started = discoveriesByPeer_.find(waiting.peer);
  const size_t peerDiscoveries = started == discoveriesByPeer_.end() ? 0 : started->second;
  if (peerDiscoveries >= settings_.perPeer || pending_.size() >= settings_.total) return Admission::refused;
  ++discoveriesByPeer_[waiting.peer];
  ++framesByPeer_[waiting.peer];
  ++frames_;
  // Copies the peer's name before the frame is moved away; finish charges the discovery back to
  // this peer, whoever sent the later frames.
  Pending entry{waiting.peer, {}};
  entry.frames.push_back(std::move(waiting));
  pending_.emplace(dst, std::move(entry));
  return Admission::discover;
}

std::vector<RelayDiscoveries::Waiting> RelayDiscoveries::finish(const std::string& dst, bool unreachable,
                                                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Waiting> frames;
  auto pending = pending_.find(dst);
  if (pending != pending_.end()) {
    release(pending->second.startedBy, discoveriesByPeer_);
    frames = std::move(pending->second.frames);
    pending_.erase(pending);
    for (const auto& waiting : frames) release(waiting.peer, framesByPeer_);
    frames_ -= frames.size();
  }
  if (unreachable) {
    // Expired entries go first; only if the table is still full does the one ending soonest make
    // room.
    if (unreachableUntil_.size() >= settings_.maxUnreachable) {
      std::erase_if(unreachableUntil_, [&](const auto& entry) { return entry.second <= now; });
    }
    if (unreachableUntil_.size() >= settings_.maxUnreachable) {
      unreachableUntil_.erase(std::min_element(unreachableUntil_.begin(), unreachableUntil_.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    unreachableUntil_[dst] = now + settings_.unreachableFor;
  }
  return frames;
}

size_t RelayDiscoveries::inDiscovery() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

size_t RelayDiscoveries::waitingFrames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Expects mutex_ to be held. An entry whose time is up is erased here, so the destination can be
// asked for again.
bool RelayDiscoveries::isUnreachable(const std::string& dst, Clock::time_point now) {
  auto found = unreachableUntil_.find(dst);
  if (found == unreachableUntil_.end()) return false;
  if (now < found->second) return true;
  unreachableUntil_.erase(found);
  return false;
}

// Erasing at zero keeps the maps to peers with something outstanding.
void RelayDiscoveries::release(const std::string& peer, std::unordered_map<std::string, size_t>& counts) {
  auto found = counts.find(peer);
  if (found == counts.end()) return;
  if (--found->second == 0) counts.erase(found);
}

}  // namespace tolvar::anchor
