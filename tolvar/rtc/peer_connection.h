#pragma once

// A WebRTC peer connection carrying data channels only: ICE (libnice, trickle,
// STUN, TURN over UDP, consent freshness), DTLS 1.2 (OpenSSL) and SCTP over
// DTLS (usrsctp, RFC 8261), modelled on the W3C RTCPeerConnection.
//
// Threads: every callback of a peer connection and of its data channels runs
// on the connection's own loop thread ("rtc-loop"), one at a time, and the
// connection does nothing else meanwhile: callbacks must not block (a
// broker request for a candidate, a frame's processing) but hand such work
// to a task. The methods may be called from any thread, also from inside a
// callback; they run their work on the loop and wait for it, so a callback
// must not wait on another thread that is itself inside a call on this
// connection. close() is idempotent; once it returns, no callback runs
// again, except that each open data channel has delivered its close callback
// exactly once before close() returns. Consent freshness (RFC 7675) notices
// a vanished peer in about 10 s (libnice's timing); Configuration holds the
// stack's own time limits.
//
// Signalling follows the tether handshake: createOffer/createAnswer make a
// description without applying it; setLocalDescription and
// setRemoteDescription may come in either order; remote candidates may
// arrive before the remote description and are then held back.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/base/result.h"
#include "tolvar/rtc/configuration.h"
#include "tolvar/rtc/path_stats.h"
#include "tolvar/rtc/data_channel.h"
#include "tolvar/rtc/session_description.h"

namespace tolvar::rtc {

class PeerConnectionCore;

class PeerConnection {
 public:
  static Result<std::unique_ptr<PeerConnection>> create(Configuration configuration);
  ~PeerConnection();  // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Creates a channel negotiated in-band (DCEP), ordered and reliable. It
  // opens once SCTP is up.
  Result<std::shared_ptr<DataChannel>> createDataChannel(std::string label);

  Result<SessionDescription> createOffer();
  Result<SessionDescription> createAnswer();  // needs the remote offer applied
  Status setLocalDescription(const SessionDescription& description);
  Status setRemoteDescription(const SessionDescription& description);

  // "candidate:..." as trickled by the peer; an empty text means the peer's
  // gathering is complete. Malformed or unsupported candidates are refused.
  Status addRemoteCandidate(std::string_view candidate);

  // Each gathered local candidate as "candidate:..." text, then std::nullopt
  // once gathering is complete.
  void onLocalCandidate(std::function<void(std::optional<std::string> candidate)> callback);
  void onIceConnectionStateChange(std::function<void(IceConnectionState)> callback);
  // A channel opened by the peer (DCEP DATA_CHANNEL_OPEN).
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

  IceConnectionState iceConnectionState() const;
  // The selected candidate pair and SCTP's round-trip estimate; waits for
  // the connection's loop to run one short task.
  PathStats pathStats();

  void close();

 private:
  explicit PeerConnection(std::shared_ptr<PeerConnectionCore> core);
  std::shared_ptr<PeerConnectionCore> core_;
};

}  // namespace tolvar::rtc
