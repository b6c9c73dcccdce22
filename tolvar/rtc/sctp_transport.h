#pragma once

// The SCTP layer (RFC 8261: SCTP over DTLS) on usrsctp with AF_CONN
// addresses: usrsctp hands packets to output(), which passes them to DTLS,
// and DTLS hands received packets to input(). Both sides use port 5000
// (a=sctp-port) and connect simultaneously.
//
// input(), processEvents(), resetStream() and close() run on the loop; send()
// runs on any thread but only the loop enters usrsctp: other threads queue.
// usrsctp's timer thread still calls the output function; see
// usrsctp_runtime.h.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/rtc/event_loop.h"

struct socket;

namespace tolvar::rtc {

// RFC 8261 section 5 leaves the path MTU to the implementation. 1280 bytes
// of SCTP plus DTLS (13 + 8 + 16), UDP and IPv6 headers make 1365 bytes on
// the wire, below any Ethernet or common tunnel MTU.
inline constexpr uint32_t kSctpPathMtu = 1280;
// The largest message that leaves in one SCTP packet (common header and one
// DATA chunk header); a larger one costs two packets, two DTLS records and
// two datagrams.
inline constexpr size_t kLargestUnfragmentedMessage = kSctpPathMtu - 12 - 16;

struct SctpCallbacks {
  std::function<bool(std::span<const std::byte>)> output;  // any thread
  std::function<void()> connected;
  std::function<void()> closed;  // association lost or shut down
  std::function<void(uint16_t stream, uint32_t ppid, std::span<const std::byte>)> message;
  std::function<void(const std::vector<uint16_t>& streams)> incomingStreamsReset;
  std::function<void(uint16_t stream, size_t buffered)> bufferDrained;
};

struct SctpSettings {
  uint16_t localPort = 5000;
  uint16_t remotePort = 5000;
  size_t maxMessageSize = 262144;  // largest message accepted from the peer
  // Messages waiting for room in SCTP's buffer, all streams: a sender that
  // ignores bufferedAmount is refused beyond this instead of growing memory.
  size_t maxBufferedBytes = 16 * 1024 * 1024;
};

// How much an association can have in flight: the buffers usrsctp granted
// this side's socket, and the window the peer last advertised (0 before
// the association is up).
struct SctpWindows {
  size_t sendBuffer = 0;
  size_t receiveBuffer = 0;
  size_t peerWindow = 0;
};

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  static Result<std::shared_ptr<SctpTransport>> create(EventLoop& loop, SctpSettings settings,
                                                       SctpCallbacks callbacks);
  ~SctpTransport();

  Status connect();
  void input(std::span<const std::byte> packet);

  // Any thread. Never blocks: what usrsctp cannot take yet waits in a queue
  // that is flushed when the socket becomes writable.
  Status send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data);
  // The same for a message the caller hands over: when it has to wait, its
  // buffer waits as it is, without a copy.
  Status send(uint16_t stream, uint32_t ppid, std::vector<std::byte>&& data);
  size_t bufferedAmount(uint16_t stream) const;
  // Loop thread: the association's smoothed round-trip time to its primary
  // path, once it has measured one (0 ms for a path faster than 1 ms).
  std::optional<std::chrono::milliseconds> smoothedRtt() const;
  // Loop thread.
  SctpWindows windows() const;

  // RFC 8831 section 6.7: a channel is closed by resetting its outgoing stream.
  void resetStream(uint16_t stream);
  void close();

  // Called by the usrsctp trampolines (usrsctp_runtime.cpp).
  int output(const void* data, size_t length);
  void onUpcall();

 private:
  SctpTransport(EventLoop& loop, SctpSettings settings, SctpCallbacks callbacks);
  Status configureSocket();
  void processEvents();
  void receiveAll();
  void flushPending();
  void handleNotification(std::span<const std::byte> data);
  Status sendNow(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool& wouldBlock);
  // `owned`, when given, holds `data` and may be moved from.
  Status sendOrQueue(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, std::vector<std::byte>* owned);

  struct Pending {
    uint16_t stream;
    uint32_t ppid;
    std::vector<std::byte> data;
  };

  EventLoop& loop_;
  SctpSettings settings_;
  SctpCallbacks callbacks_;
  uintptr_t id_ = 0;
  struct socket* socket_ = nullptr;
  std::atomic<bool> eventsPosted_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> hasPending_{false};
  std::atomic<uint64_t> messagesSent_{0};  // handed to usrsctp, for smoothedRtt

  mutable std::mutex sendMutex_;  // guards pending_, pendingBytes_ and flushPosted_
  std::deque<Pending> pending_;
  bool flushPosted_ = false;
  std::deque<Pending> flushing_;  // loop thread: taken from pending_, waiting for room
  std::unordered_map<uint16_t, size_t> pendingBytes_;
  size_t queuedBytes_ = 0;

  // Loop thread only: a message that arrives in pieces (partial delivery).
  std::vector<std::byte> receiveBuffer_;
  std::vector<std::byte> partial_;
  bool discardingPartial_ = false;
};

}  // namespace tolvar::rtc
