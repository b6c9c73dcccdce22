#pragma once

// What a peer connection is built from. Modelled on the W3C RTCConfiguration,
// reduced to what tethers use, plus the time limits the stack applies itself
// (all injectable so that tests run fast).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::rtc {

// One ICE server: "stun:host:port" or "turn:host:port[?transport=udp]".
// TURN uses the long-term credential (RFC 8489 section 9.2).
struct IceServer {
  std::string url;
  std::string username;
  std::string password;
};

struct Configuration {
  std::vector<IceServer> iceServers;

  // Interfaces whose lower-cased name contains this word are never used for
  // ICE (the anchor's own TUN adapter must not carry its tethers). Empty:
  // no interface is excluded.
  std::string excludedInterfaceWord = "tolvar";

  // Loopback interfaces are skipped unless allowed (browsers skip them too).
  bool allowLoopback = false;

  // When not empty, ICE uses exactly these local IP addresses instead of the
  // interfaces' ones (the filter above does not apply to them).
  std::vector<std::string> localAddresses;

  // W3C iceTransportPolicy "relay": only TURN candidates are gathered.
  bool relayOnly = false;

  // Lets the kernel hand a train of datagrams from the peer over as one read
  // on a direct UDP path (Linux UDP GRO), which costs less CPU per byte
  // received. Off by default: libnice reads that socket itself and cannot be
  // handed a STUN answer that the kernel merged behind DTLS datagrams, and
  // it gives up consent (RFC 7675) about 10 s after the last answer it saw,
  // so under steady inbound load this side may lose the pair. When on, the
  // peer's merged consent checks are answered as libnice answers them, and
  // a merged answer makes the socket read datagram by datagram for a while,
  // which narrows that risk but does not close it.
  bool coalesceReads = false;

  // ICE is declared failed when no candidate pair succeeds within this time
  // after the remote description is applied: with trickle ICE, libnice waits
  // for an end-of-candidates signal that the tether handshake never sends.
  std::chrono::milliseconds connectivityDeadline{15000};

  // After consent is lost (RFC 7675) the state is disconnected, and failed
  // when it is not regained within this time.
  std::chrono::milliseconds disconnectedToFailed{5000};

  // DTLS and SCTP must be up within this time after ICE connects.
  std::chrono::milliseconds handshakeDeadline{10000};

  // Resolving STUN/TURN host names waits at most this long.
  std::chrono::milliseconds resolveTimeout{3000};

  // Largest message this side accepts (a=max-message-size).
  size_t maxMessageSize = 262144;

  // Bytes a connection's channels may hold that SCTP cannot take yet; a
  // send beyond it fails with Errc::full ("data channel send buffer is
  // full").
  size_t maxBufferedBytes = 16 * 1024 * 1024;
};

// The W3C RTCIceConnectionState values.
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

std::string_view toString(IceConnectionState state) noexcept;

}  // namespace tolvar::rtc
