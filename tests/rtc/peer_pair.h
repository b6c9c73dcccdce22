#pragma once

// Two peer connections of our stack in one process, signalled the way
// tethers do it: the offerer applies its offer only once it holds the answer,
// the answerer applies its answer when the sync arrives, and candidates
// trickle across as they are gathered.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tolvar/rtc/peer_connection.h"

namespace tolvar::rtc::testing {

// Waits for a condition that other threads make true.
class Signal {
 public:
  void notify(std::function<void()> change = nullptr) {
    std::lock_guard lock(mutex_);
    if (change) change();
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, condition);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

inline Configuration loopbackConfiguration() {
  Configuration configuration;
  configuration.localAddresses = {"127.0.0.1"};
  configuration.connectivityDeadline = std::chrono::seconds(10);
  return configuration;
}

struct Peer {
  std::unique_ptr<PeerConnection> connection;
  std::shared_ptr<DataChannel> channel;
  std::vector<IceConnectionState> states;
  std::vector<std::string> candidates;
  bool gatheringDone = false;
  int opens = 0;
  int closes = 0;
};

class PeerPair {
 public:
  explicit PeerPair(Configuration offerer = loopbackConfiguration(), Configuration answerer = loopbackConfiguration());
  ~PeerPair();

  // Runs the whole handshake; candidates flow unless `holdCandidates`.
  void connect(bool holdCandidates = false);
  // Delivers the candidates held back so far to both sides.
  void releaseCandidates();
  bool waitOpen(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool waitState(int side, IceConnectionState state, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  Peer& offerer() { return peers_[0]; }
  Peer& answerer() { return peers_[1]; }
  Signal& signal() { return signal_; }

 private:
  void install(int side);
  void deliverCandidate(int toSide, const std::string& candidate);

  // Candidates travel on a thread of their own, as over a broker: a loop
  // thread must not wait for the other connection's loop.
  void runCourier();
  void post(std::function<void()> task);

  Peer peers_[2];
  Signal signal_;
  std::mutex courierMutex_;
  std::condition_variable courierWake_;
  std::deque<std::function<void()>> courierQueue_;
  bool courierStop_ = false;
  std::thread courier_;
  bool hold_ = false;
  std::vector<std::pair<int, std::string>> held_;
};

}  // namespace tolvar::rtc::testing
