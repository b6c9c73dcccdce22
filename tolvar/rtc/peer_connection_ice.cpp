// The ICE half of PeerConnectionCore: remote candidates held back until
// both descriptions are applied, the mapping of libnice's component states
// to the W3C ICE connection states, and the deadlines libnice leaves open.

#include "tolvar/log/logger.h"
#include "tolvar/rtc/peer_connection_core.h"

namespace tolvar::rtc {

// Accepts a candidate with or without the "a=" prefix; text left empty after stripping means the
// peer has no more candidates. The lambda borrows the local string by reference, so it relies on
// runOnLoop() finishing it before returning its Status.
Status PeerConnectionCore::addRemoteCandidate(std::string_view text) {
  std::string candidate(text);
  if (candidate.rfind("a=", 0) == 0) candidate.erase(0, 2);
  return runOnLoop([&]() -> Status {
    if (candidate.empty()) {
      if (iceStarted_) {
        ice_->remoteGatheringDone();
      } else {
        // ICE has not started, so the end marker is remembered and maybeStartIce() delivers it
        // after the held candidates.
        pendingGatheringDone_ = true;
      }
      return success();
    }
    if (!iceStarted_) {
      // Candidates may overtake the description they belong to: hold them.
      if (auto status = ice_->checkCandidate(candidate); !status) return status;
      if (pendingCandidates_.size() >= kMaxPendingCandidates) {
        return Error("too many remote candidates before the remote description", Errc::invalid);
      }
      pendingCandidates_.push_back(std::move(candidate));
      return success();
    }
    return ice_->addRemoteCandidate(candidate);
  });
}

// Acts once, on the first call that finds both descriptions applied. Held candidates are replayed
// in arrival order and the end marker follows them, since it declares that no more will come. A
// candidate refused here is logged and skipped, so one bad entry does not stop the rest.
void PeerConnectionCore::maybeStartIce() {
  if (iceStarted_ || !localApplied_ || !remoteApplied_) return;
  iceStarted_ = true;
  for (const auto& candidate : pendingCandidates_) {
    if (auto status = ice_->addRemoteCandidate(candidate); !status) {
      log::debug("Dropped remote candidate: {}", status.error());
    }
  }
  pendingCandidates_.clear();
  pendingCandidates_.shrink_to_fit();
  if (pendingGatheringDone_) ice_->remoteGatheringDone();
  armConnectivityDeadline();
}

void PeerConnectionCore::armConnectivityDeadline() {
  connectivityTimer_ = loop_->addTimer(configuration_.connectivityDeadline, [this] {
    // Zero stands for "no timer armed", so a fired timer clears its own id before anything else
    // can try to cancel it.
    connectivityTimer_ = 0;
    if (!everConnected_) failConnection(Error("no ICE candidate pair succeeded in time"));
  });
}

void PeerConnectionCore::onLocalCandidate(std::optional<std::string> candidate) {
  if (closed_.load()) return;
  std::function<void(std::optional<std::string>)> callback;
  {
    // The callback is copied under the lock and called after it is released, so it may take
    // callbackMutex_ itself without deadlocking.
    std::lock_guard lock(callbackMutex_);
    callback = candidateCallback_;
  }
  if (callback) callback(std::move(candidate));
}

void PeerConnectionCore::setState(IceConnectionState state) {
  if (closed_.load() || state_.load() == state) return;
  IceConnectionState previous = state_.load();
  // Failed and closed are final.
  if (previous == IceConnectionState::Failed || previous == IceConnectionState::Closed) return;
  state_.store(state);
  std::function<void(IceConnectionState)> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

void PeerConnectionCore::onIceState(IceComponentState state) {
  switch (state) {
    case IceComponentState::Disconnected:
    case IceComponentState::Failed: {
      if (!everConnected_) {
        // libnice's initial state is "disconnected": that is "new" here.
        if (state == IceComponentState::Failed) failConnection(Error("ICE failed"));
        return;
      }
      // A repeated Disconnected changes nothing: the timer already running keeps its original
      // deadline.
      if (state_.load() == IceConnectionState::Disconnected && state == IceComponentState::Disconnected) return;
      // A failure after a connection also passes through Disconnected, so observers see that state
      // before failConnection() runs.
      setState(IceConnectionState::Disconnected);
      if (state == IceComponentState::Failed) {
        failConnection(Error("ICE consent lost"));
        return;
      }
      if (disconnectedTimer_ == 0) {
        disconnectedTimer_ = loop_->addTimer(configuration_.disconnectedToFailed, [this] {
          disconnectedTimer_ = 0;
          if (state_.load() == IceConnectionState::Disconnected) failConnection(Error("ICE connection was lost"));
        });
      }
      return;
    }
    case IceComponentState::Gathering:
      return;
    case IceComponentState::Connecting:
      // Once connected, a return to Connecting is not reported as Checking.
      if (!everConnected_) setState(IceConnectionState::Checking);
      return;
    case IceComponentState::Connected:
    case IceComponentState::Ready:
      everConnected_ = true;
      // Either success state ends both deadlines; exchanging the ids for zero lets a later
      // disconnect arm a fresh timer.
      loop_->cancelTimer(std::exchange(connectivityTimer_, 0));
      loop_->cancelTimer(std::exchange(disconnectedTimer_, 0));
      ice_->enlargeSocketBuffers();
      setState(state == IceComponentState::Ready ? IceConnectionState::Completed : IceConnectionState::Connected);
      // Reached for Connected and again for Ready, so startDtls() has to tolerate repeated calls.
      startDtls();
      return;
  }
}

void PeerConnectionCore::onIcePacket(std::span<const std::byte> packet) {
  // The ICE transport passes records one by one, however they were read.
  if (closed_.load() || packet.empty()) return;
  // RFC 7983: DTLS records begin with 20 to 63.
  auto first = std::to_integer<uint8_t>(packet[0]);
  if (first < 20 || first > 63) return;
  if (dtls_) {
    dtls_->receive(packet);
  } else if (earlyPackets_.size() < kMaxEarlyPackets) {
    // Records that arrive before dtls_ exists are copied, because the span belongs to the caller;
    // beyond kMaxEarlyPackets they are dropped.
    earlyPackets_.emplace_back(packet.begin(), packet.end());
  }
}

}  // namespace tolvar::rtc
