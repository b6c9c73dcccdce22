/*
 * Joins two peer connections inside one process and lets a test thread follow what happens to
 * them. Callbacks from the connections record events in `peers_` under the signal's mutex and wake
 * whoever waits there, while candidates pass through a queue to a courier thread that hands them
 * to the other side. The constructor installs the callbacks, connect() then runs the offer and
 * answer, and the wait functions look at the recorded events. The courier's queue and stop flag
 * have a mutex of their own, apart from the signal's.
 */
#include "peer_pair.h"

#include <gtest/gtest.h>

namespace tolvar::rtc::testing {

// The courier starts in the initializer list, before the body runs. That works because its mutex,
// condition variable, queue and stop flag are declared ahead of `courier_` and so are already
// built; keep that order.
PeerPair::PeerPair(Configuration offerer, Configuration answerer) : courier_([this] { runCourier(); }) {
  auto first = PeerConnection::create(std::move(offerer));
  auto second = PeerConnection::create(std::move(answerer));
  EXPECT_TRUE(first.ok() && second.ok());
  // gtest's ASSERT macros can't be used in a constructor, hence a plain return. The connections
  // then stay null, which the destructor allows for.
  if (!first.ok() || !second.ok()) return;
  peers_[0].connection = std::move(*first);
  peers_[1].connection = std::move(*second);
  // Callbacks go in only when both connections exist, since a candidate from one is delivered to
  // the other.
  install(0);
  install(1);
}

PeerPair::~PeerPair() {
  for (auto& peer : peers_) {
    // Connections close while the courier still runs, so a candidate callback still under way
    // finds a working queue.
    if (peer.connection) peer.connection->close();
  }
  {
    std::lock_guard lock(courierMutex_);
    // Set under the mutex so the courier can't miss the wakeup between testing its condition and
    // going to sleep.
    courierStop_ = true;
  }
  courierWake_.notify_all();
  courier_.join();
}

void PeerPair::post(std::function<void()> task) {
  {
    std::lock_guard lock(courierMutex_);
    courierQueue_.push_back(std::move(task));
  }
  courierWake_.notify_all();
}

void PeerPair::runCourier() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(courierMutex_);
      courierWake_.wait(lock, [&] { return courierStop_ || !courierQueue_.empty(); });
      // Stop wins over waiting tasks: whatever is still queued is dropped.
      if (courierStop_) return;
      task = std::move(courierQueue_.front());
      courierQueue_.pop_front();
    }
    // Runs without the lock, so a loop thread can go on posting while this task is busy inside the
    // other connection.
    task();
  }
}

void PeerPair::install(int side) {
  Peer& peer = peers_[side];
  peer.connection->onLocalCandidate([this, side](std::optional<std::string> candidate) {
    if (!candidate) {
      // An empty optional marks the end of gathering; it is recorded but not passed to the other
      // side.
      signal_.notify([&] { peers_[side].gatheringDone = true; });
      return;
    }
    signal_.notify([&] { peers_[side].candidates.push_back(*candidate); });
    // `1 - side` turns 0 into 1 and 1 into 0. The call stays outside notify() because
    // deliverCandidate() locks the same mutex.
    deliverCandidate(1 - side, *candidate);
  });
  peer.connection->onIceConnectionStateChange([this, side](IceConnectionState state) {
    signal_.notify([&] { peers_[side].states.push_back(state); });
  });
  if (side == 1) {
    peer.connection->onDataChannel([this](std::shared_ptr<DataChannel> channel) {
      channel->onOpen([this] { signal_.notify([&] { peers_[1].opens++; }); });
      channel->onClose([this] { signal_.notify([&] { peers_[1].closes++; }); });
      signal_.notify([&] { peers_[1].channel = channel; });
    });
  }
}

void PeerPair::deliverCandidate(int toSide, const std::string& candidate) {
  {
    std::lock_guard lock(signal_.mutex());
    // Testing `hold_` and storing happen under one lock, so a candidate can't slip into `held_`
    // after releaseCandidates() has emptied it.
    if (hold_) {
      held_.emplace_back(toSide, candidate);
      return;
    }
  }
  // The peer may reject a candidate it cannot use; the others still serve.
  post([this, toSide, candidate] { (void)peers_[toSide].connection->addRemoteCandidate(candidate); });
}

void PeerPair::releaseCandidates() {
  std::vector<std::pair<int, std::string>> held;
  {
    std::lock_guard lock(signal_.mutex());
    hold_ = false;
    held.swap(held_);
  }
  for (auto& [side, candidate] : held) (void)peers_[side].connection->addRemoteCandidate(candidate);
}

void PeerPair::connect(bool holdCandidates) {
  // Set before any description is applied, so the first candidate gathered already meets the right
  // setting.
  hold_ = holdCandidates;
  Peer& a = peers_[0];
  Peer& b = peers_[1];
  auto channel = a.connection->createDataChannel("data");
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  a.channel = *channel;
  a.channel->onOpen([this] { signal_.notify([&] { peers_[0].opens++; }); });
  a.channel->onClose([this] { signal_.notify([&] { peers_[0].closes++; }); });
  auto offer = a.connection->createOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  // The trip through JSON makes the answerer work from what would really be sent, not from the
  // offerer's object.
  auto offerJson = SessionDescription::fromJson(offer->toJson());
  ASSERT_TRUE(offerJson.ok());
  ASSERT_TRUE(b.connection->setRemoteDescription(*offerJson).ok());
  auto answer = b.connection->createAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // sync, then the offerer applies its own offer and the answer
  ASSERT_TRUE(b.connection->setLocalDescription(*answer).ok());
  ASSERT_TRUE(a.connection->setLocalDescription(*offer).ok());
  auto status = a.connection->setRemoteDescription(*SessionDescription::fromJson(answer->toJson()));
  ASSERT_TRUE(status.ok()) << status.error().text();
}

bool PeerPair::waitOpen(std::chrono::milliseconds timeout) {
  return signal_.waitFor([&] { return peers_[0].opens == 1 && peers_[1].opens == 1; }, timeout);
}

bool PeerPair::waitState(int side, IceConnectionState state, std::chrono::milliseconds timeout) {
  return signal_.waitFor(
      [&] {
        // Searches the whole history, so a state already left behind still counts: Checking,
        // Connected, Completed satisfies a wait for Connected.
        for (auto s : peers_[side].states) {
          if (s == state) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace tolvar::rtc::testing
