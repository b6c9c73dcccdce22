#pragma once

// A tether: one WebRTC peer connection to another anchor, carrying exactly
// one data channel, "data", for data frames. An anchor keeps at most one per
// peer, keyed by the peer's signature. The handshake (offer, answer, sync,
// trickled candidates through the broker) is the anchor's, in
// tether_handshake.cpp; this record owns the connection, reacts to its
// events and tears it down.
//
// Lifetime: the anchor's `tethers` table holds the only strong reference.
// Callbacks of the connection, the channel and the timers hold weak ones to
// the tether and to the anchor, so that no cycle keeps a connection (and its
// rtc-loop thread) alive, and a torn-down tether is freed as soon as its
// last user lets go.
//
// Threads: the connection's callbacks run on its rtc-loop thread, which only
// hands work off (a task per received frame or local candidate, the teardown
// to the expiry timer's task). `conn`, `dc`, `localSDP` and `remoteSDP` are
// replaced atomically; `disconnect` runs at most once and a second caller
// returns at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tolvar/anchor/tether_inbox.h"
#include "tolvar/anchor/traffic_counters.h"
#include "tolvar/base/result.h"
#include "tolvar/rtc/configuration.h"
#include "tolvar/rtc/data_channel.h"
#include "tolvar/rtc/peer_connection.h"
#include "tolvar/rtc/session_description.h"
#include "tolvar/runtime/cancellation.h"
#include "tolvar/runtime/timer_service.h"

namespace tolvar::anchor {

class Anchor;

// Whose offer the tether answers: ours (we offer) or the peer's (we
// answer). Known from the record's birth, so that a peer's offer meeting
// ours while ours is still being built crosses it like any other.
enum class TetherSide : unsigned char { Offering, Answering };

class Tether : public std::enable_shared_from_this<Tether> {
 public:
  // The label of the single data channel.
  static constexpr const char* kChannelLabel = "data";

  // A bare record with its timers armed: the expiry (`lifetime` without
  // traffic) and the setup deadline (the channel must open within
  // `setupDeadline`); either tears the tether down.
  static std::shared_ptr<Tether> create(std::weak_ptr<Anchor> anchor, std::string peerSignature, TetherSide side,
                                        runtime::TimerService& timers, std::chrono::milliseconds lifetime,
                                        std::chrono::milliseconds setupDeadline);
  ~Tether();
  Tether(const Tether&) = delete;
  Tether& operator=(const Tether&) = delete;

  const std::string& peerSignature() const noexcept { return peerSignature_; }
  TetherSide side() const noexcept { return side_; }

  std::shared_ptr<rtc::PeerConnection> conn() const { return conn_.load(); }
  std::shared_ptr<rtc::DataChannel> dc() const { return dc_.load(); }
  std::shared_ptr<const rtc::SessionDescription> localSDP() const { return localSDP_.load(); }
  std::shared_ptr<const rtc::SessionDescription> remoteSDP() const { return remoteSDP_.load(); }
  void setLocalSDP(rtc::SessionDescription description);
  void setRemoteSDP(rtc::SessionDescription description);

  // Builds the connection with the anchor's ICE servers and interface
  // filter, with the local-candidate and connection-state callbacks
  // installed, and stores it in `conn`.
  Result<std::shared_ptr<rtc::PeerConnection>> createPeerConnection(const rtc::Configuration& configuration);
  // The offering side's "data" channel, ordered and reliable, stored in `dc`.
  Result<std::shared_ptr<rtc::DataChannel>> createDataChannel(rtc::PeerConnection& connection);
  // The answering side stores the channel the peer announces.
  void adoptDataChannel(std::shared_ptr<rtc::DataChannel> channel);
  // Installs the open, close and message callbacks.
  void initDataChannel(const std::shared_ptr<rtc::DataChannel>& channel);

  // For a record that never entered the anchor's tables: its timers are
  // dropped and nothing of it runs again.
  void abandon();
  // Restarts the expiry with its full duration.
  void resetTimeout();
  // Expires the tether now: the teardown runs on the calling thread.
  void triggerTimeout();

  // Closes the channel and the connection and removes the tether (only this
  // one, never a newer tether to the same peer) from the anchor's tables.
  // At most once; a second caller returns at once without waiting.
  void disconnect();
  bool disconnected() const noexcept { return disconnected_.load(); }

  // The reaction to an ICE connection state: a log line, and for
  // disconnected, failed and closed the teardown (on the expiry's task).
  void handleIceState(rtc::IceConnectionState state);

  // Whether the channel has opened at some point.
  bool everOpened() const noexcept { return everOpened_.load(); }
  // Waits until the channel has opened (true) or the tether is torn down,
  // the deadline passes or `cancel` fires (false): the first packets of a
  // new path wait on a discovery thread rather than drop.
  bool waitOpen(runtime::Clock::time_point deadline, const runtime::CancelToken& cancel);

  // The receive path's state for this tether's frames.
  TetherInbox& inbox() noexcept { return inbox_; }

  // Data frames through this tether, each way (status and metrics).
  TrafficCounters& traffic() noexcept { return traffic_; }
  const TrafficCounters& traffic() const noexcept { return traffic_; }
  std::chrono::steady_clock::time_point createdAt() const noexcept { return createdAt_; }

 private:
  Tether(std::weak_ptr<Anchor> anchor, std::string peerSignature, TetherSide side);
  void channelOpened(const std::shared_ptr<rtc::DataChannel>& channel);
  void channelClosed();
  // Removes the open channel from `dataChans` and the gauge, once.
  void forgetOpenChannel(const std::shared_ptr<Anchor>& anchor);
  // Hands the teardown off the rtc loop: the expiry fires now on its task.
  void teardownSoon();
  void setupDeadlinePassed();
  void wakeOpenWaiters();

  const std::weak_ptr<Anchor> anchor_;
  const std::string peerSignature_;
  const TetherSide side_;
  std::atomic<std::shared_ptr<rtc::PeerConnection>> conn_;
  std::atomic<std::shared_ptr<rtc::DataChannel>> dc_;
  std::atomic<std::shared_ptr<const rtc::SessionDescription>> localSDP_;
  std::atomic<std::shared_ptr<const rtc::SessionDescription>> remoteSDP_;
  runtime::OneShotTimer timeout_;
  runtime::OneShotTimer setupTimeout_;
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> channelOpen_{false};  // counted in `dataChans` and numDataLinks
  std::atomic<bool> everOpened_{false};
  // Wakes waitOpen when the channel opens or the tether goes.
  std::mutex openMutex_;
  std::condition_variable_any openChanged_;
  // The channel counted as open, for the compare-and-erase from `dataChans`.
  std::atomic<std::shared_ptr<rtc::DataChannel>> openChannel_;
  TetherInbox inbox_;
  TrafficCounters traffic_;
  const std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();
};

}  // namespace tolvar::anchor
