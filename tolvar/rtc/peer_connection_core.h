#pragma once

// The state behind a PeerConnection handle. Everything here runs on the
// connection's loop thread except where noted; the layers are wired
//   ICE (libnice) <-> DTLS (OpenSSL) <-> SCTP (usrsctp) <-> data channels.
//
// Teardown order (closeOnLoop): channels (close events), timers, SCTP (its
// ABORT still goes out, then no usrsctp callback can reach us), DTLS
// (close_notify), ICE (TURN allocations released asynchronously).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/rtc/certificate.h"
#include "tolvar/rtc/configuration.h"
#include "tolvar/rtc/data_channel_core.h"
#include "tolvar/rtc/dtls_transport.h"
#include "tolvar/rtc/event_loop.h"
#include "tolvar/rtc/ice_transport.h"
#include "tolvar/rtc/path_stats.h"
#include "tolvar/rtc/sctp_transport.h"
#include "tolvar/rtc/sdp.h"
#include "tolvar/rtc/session_description.h"

namespace tolvar::rtc {

class DataChannel;

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
 public:
  static Result<std::shared_ptr<PeerConnectionCore>> create(Configuration configuration);
  ~PeerConnectionCore();

  // Each of these runs its work on the loop (any thread may call them).
  Result<std::shared_ptr<DataChannelCore>> createDataChannel(std::string label);
  Result<SessionDescription> createOffer();
  Result<SessionDescription> createAnswer();
  Status setLocalDescription(const SessionDescription& description);
  Status setRemoteDescription(const SessionDescription& description);
  Status addRemoteCandidate(std::string_view candidate);
  void close();

  IceConnectionState iceConnectionState() const { return state_.load(); }
  // Runs on the loop; empty once the connection is closed.
  PathStats pathStats();
  bool isClosed() const { return closed_.load(); }
  EventLoop& loop() { return *loop_; }

  void setLocalCandidateCallback(std::function<void(std::optional<std::string>)> callback);
  void setStateCallback(std::function<void(IceConnectionState)> callback);
  void setDataChannelCallback(std::function<void(std::shared_ptr<DataChannel>)> callback);

  // Used by DataChannelCore (any thread).
  Status sendOnStream(uint16_t stream, uint32_t ppid, std::span<const std::byte> data);
  Status sendOnStream(uint16_t stream, uint32_t ppid, std::vector<std::byte>&& data);
  size_t bufferedOnStream(uint16_t stream) const;
  size_t remoteMaxMessageSize() const { return remoteMaxMessageSize_.load(); }
  // Loop thread: RFC 8831 section 6.7 closing.
  void resetChannelStream(DataChannelCore& channel);

 private:
  // Bounds on what a peer can make us hold before it is of use.
  static constexpr size_t kMaxEarlyPackets = 32;
  static constexpr size_t kMaxPendingCandidates = 128;

  explicit PeerConnectionCore(Configuration configuration);
  Status initialise();
  Status runOnLoop(const std::function<Status()>& work);

  // ICE (peer_connection_ice.cpp)
  void onIceState(IceComponentState state);
  void onLocalCandidate(std::optional<std::string> candidate);
  void onIcePacket(std::span<const std::byte> packet);
  void setState(IceConnectionState state);
  void maybeStartIce();
  void armConnectivityDeadline();

  // DTLS and SCTP
  Status setUpDtls(DtlsRole role);
  void startDtls();
  void onDtlsConnected();
  void failConnection(const Error& error);

  // Channels (peer_connection_channels.cpp)
  void assignStreamIds();
  void onSctpConnected();
  void onSctpClosed();
  void onSctpMessage(uint16_t stream, uint32_t ppid, std::span<const std::byte> data);
  void onDcep(uint16_t stream, std::span<const std::byte> data);
  void onStreamsReset(const std::vector<uint16_t>& streams);
  void onBufferDrained(uint16_t stream, size_t buffered);
  void openChannel(const std::shared_ptr<DataChannelCore>& channel);
  void closeChannelsOnLoop();

  void closeOnLoop();

  std::unique_ptr<EventLoop> loop_;  // first: the layers below cancel their timers on it
  Configuration configuration_;
  std::optional<Certificate> certificate_;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  mutable std::mutex sctpMutex_;  // guards the pointer for senders on other threads
  std::shared_ptr<SctpTransport> sctp_;

  std::atomic<IceConnectionState> state_{IceConnectionState::New};
  std::atomic<bool> closed_{false};
  std::atomic<size_t> remoteMaxMessageSize_{65536};

  // Loop thread only.
  bool offerer_ = false;
  bool answerer_ = false;
  bool localApplied_ = false;
  bool remoteApplied_ = false;
  bool iceStarted_ = false;
  bool everConnected_ = false;
  bool dtlsStarted_ = false;
  bool sctpConnected_ = false;
  std::optional<DtlsRole> dtlsRole_;
  std::optional<SdpSession> remote_;
  std::string localMid_ = "0";
  uint64_t sessionId_ = 0;
  std::vector<std::string> pendingCandidates_;
  bool pendingGatheringDone_ = false;
  std::vector<std::vector<std::byte>> earlyPackets_;
  unsigned int connectivityTimer_ = 0;
  unsigned int disconnectedTimer_ = 0;
  unsigned int handshakeTimer_ = 0;
  uint16_t nextStreamId_ = 0;
  std::map<uint16_t, std::shared_ptr<DataChannelCore>> channels_;
  std::vector<std::shared_ptr<DataChannelCore>> unassignedChannels_;

  std::mutex callbackMutex_;
  std::function<void(std::optional<std::string>)> candidateCallback_;
  std::function<void(IceConnectionState)> stateCallback_;
  std::function<void(std::shared_ptr<DataChannel>)> dataChannelCallback_;
};

}  // namespace tolvar::rtc
