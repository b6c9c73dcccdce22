#pragma once

// The routes and tethers a relay looks for on behalf of the peers whose
// frames it carries on. Any member of the domain can send frames for
// destinations of its choosing, and each discovery asks the whole domain
// and may wait a full request time-out, so everything here is bounded: one
// discovery per destination at a time, a few per sending peer and in all,
// a few frames waiting for each, and a destination that found nobody is not
// asked for again for a while. A frame beyond a bound is dropped: a peer's
// flood costs that peer its frames, never the anchor its own discovery.
//
// Only bookkeeping: nothing here waits, so the rtc loop may call it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvar::anchor {

class Tether;

struct RelayDiscoverySettings {
  // Destinations whose discovery one peer's frames may have started and
  // that are still running.
  size_t perPeer = 2;
  // Destinations in discovery at once, for all peers together.
  size_t total = 32;
  // Frames that wait for one destination's discovery.
  size_t framesPerDestination = 16;
  // Frames of one peer waiting, for all destinations together.
  size_t framesPerPeer = 64;
  // How long a destination that found nobody is not asked for again.
  std::chrono::milliseconds unreachableFor{5000};
  // Destinations remembered as unreachable; beyond it the oldest are
  // forgotten.
  size_t maxUnreachable = 4096;
};

class RelayDiscoveries {
 public:
  using Clock = std::chrono::steady_clock;

  struct Waiting {
    std::weak_ptr<Tether> from;
    std::string peer;
    std::vector<std::byte> frame;
  };

  enum class Admission {
    // The frame waits; the caller starts the destination's discovery.
    discover,
    // The frame waits for a discovery already running.
    wait,
    // The destination found nobody a moment ago.
    unreachable,
    // A bound is reached: the frame is dropped.
    refused,
  };

  explicit RelayDiscoveries(RelayDiscoverySettings settings) : settings_(settings) {}

  // On `discover` and `wait` the frame is kept (moved from `waiting`).
  Admission admit(const std::string& dst, Waiting& waiting, Clock::time_point now = Clock::now());
  // Ends the destination's discovery and hands back the frames that waited
  // for it. `unreachable` remembers that it found nobody.
  std::vector<Waiting> finish(const std::string& dst, bool unreachable, Clock::time_point now = Clock::now());

  size_t inDiscovery() const;
  size_t waitingFrames() const;

 private:
  struct Pending {
    std::string startedBy;
    std::vector<Waiting> frames;
  };
  bool isUnreachable(const std::string& dst, Clock::time_point now);
  void release(const std::string& peer, std::unordered_map<std::string, size_t>& counts);

  const RelayDiscoverySettings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Pending> pending_;
  std::unordered_map<std::string, size_t> discoveriesByPeer_;
  std::unordered_map<std::string, size_t> framesByPeer_;
  size_t frames_ = 0;
  std::unordered_map<std::string, Clock::time_point> unreachableUntil_;
};

}  // namespace tolvar::anchor
