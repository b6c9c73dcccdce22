/*
 * Carries data-channel messages over one usrsctp association whose packets travel through
 * callbacks instead of a network socket. Received packets enter through input(); usrsctp then
 * raises an upcall, and processEvents() reads messages and notifications and passes them to the
 * callbacks. Outgoing messages go straight to usrsctp when sent on the loop with nothing queued;
 * otherwise they wait in pending_, move to flushing_ and leave in order from flushPending(). The
 * registered id_ doubles as the AF_CONN address and as the key for upcalls, so it must exist
 * before the socket is configured and outlive the socket's closing.
 */
#include "tolvar/rtc/sctp_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <utility>

#include <usrsctp.h>

#include "tolvar/log/logger.h"
#include "tolvar/rtc/usrsctp_runtime.h"

namespace tolvar::rtc {

namespace {

// RFC 8831 section 6.2 leaves the stream count to negotiation; browsers
// offer the maximum.
constexpr uint16_t kStreams = 1024;
// SCTP keeps at most its send buffer unacknowledged and advertises at most
// its receive buffer as its window, so each caps a channel at buffer / RTT:
// 1 MiB held one near 400 Mbit/s at 20 ms. 8 MiB carries 1 Gbit/s up to an
// RTT of 67 ms. Both are limits, not allocations: usrsctp takes memory
// chunk by chunk as data waits, so a tether costs what it holds. The receive
// window must stay below what the UDP socket can queue (each datagram costs
// about twice its size in the kernel; see kDatagramBuffer) or bursts
// overflow it.
constexpr int kSocketBuffer = 8 * 1024 * 1024;

// Passes the value with its own size, so T must be exactly the type the option expects, such as
// int for a flag. The text in `what` serves the error message alone.
template <typename T>
Status setOption(struct socket* socket, int level, int name, const T& value, const char* what) {
  if (usrsctp_setsockopt(socket, level, name, &value, sizeof value) != 0) {
    return errorf("failed to set SCTP option {}: {}", what, std::strerror(errno));
  }
  return success();
}

}  // namespace

// The receive buffer holds 262144 bytes, equal to the default maxMessageSize, so a message of the
// largest default size can fit in one read.
SctpTransport::SctpTransport(EventLoop& loop, SctpSettings settings, SctpCallbacks callbacks)
    : loop_(loop), settings_(settings), callbacks_(std::move(callbacks)), receiveBuffer_(256 * 1024) {}

// The object is owned by a shared_ptr from the start because input() and onUpcall() need
// shared_from_this() and weak_from_this(). On an early error return the destructor runs close(),
// which releases the registration and any socket already made.
Result<std::shared_ptr<SctpTransport>> SctpTransport::create(EventLoop& loop, SctpSettings settings,
                                                             SctpCallbacks callbacks) {
  usrsctp_runtime::ensureInitialised();
  std::shared_ptr<SctpTransport> self(new SctpTransport(loop, settings, std::move(callbacks)));
  self->id_ = usrsctp_runtime::registerTransport(self.get());
  self->socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (self->socket_ == nullptr) return errorf("failed to create SCTP socket: {}", std::strerror(errno));
  if (auto status = self->configureSocket(); !status) return status.error();
  return self;
}

SctpTransport::~SctpTransport() { close(); }

Status SctpTransport::configureSocket() {
  usrsctp_set_non_blocking(socket_, 1);
  usrsctp_runtime::installUpcall(socket_, id_);
  struct linger linger{1, 0};  // close() aborts: the peer learns at once
  if (auto s = setOption(socket_, SOL_SOCKET, SO_LINGER, linger, "SO_LINGER"); !s) return s;
  if (auto s = setOption(socket_, SOL_SOCKET, SO_SNDBUF, kSocketBuffer, "SO_SNDBUF"); !s) return s;
  if (auto s = setOption(socket_, SOL_SOCKET, SO_RCVBUF, kSocketBuffer, "SO_RCVBUF"); !s) return s;
  // Setting a buffer size does not prove it was granted in full, so the sizes are read back; a
  // shortfall costs throughput and is logged, not treated as an error.
  const SctpWindows granted = windows();
  if (granted.sendBuffer < static_cast<size_t>(kSocketBuffer) ||
      granted.receiveBuffer < static_cast<size_t>(kSocketBuffer)) {
    log::warn("SCTP granted buffers of {} and {} bytes for {} asked: channels slow down on long paths",
              granted.sendBuffer, granted.receiveBuffer, kSocketBuffer);
  }
  // Stream resets have to be enabled on the socket for resetStream() to close single channels.
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  if (auto s = setOption(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset"); !s) return s;
  int on = 1;
  // Makes usrsctp attach the stream number and PPID to each message; receiveAll() reads both from
  // info.
  if (auto s = setOption(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "RECVRCVINFO"); !s) return s;
  // Turns off Nagle's delay, so small messages do not wait to be bundled with later ones.
  if (auto s = setOption(socket_, IPPROTO_SCTP, SCTP_NODELAY, on, "NODELAY"); !s) return s;
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    if (auto s = setOption(socket_, IPPROTO_SCTP, SCTP_EVENT, event, "EVENT"); !s) return s;
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  if (auto s = setOption(socket_, IPPROTO_SCTP, SCTP_INITMSG, init, "INITMSG"); !s) return s;
  sctp_paddrparams params{};
  // Applies to associations created later, so it has to be set before connect(). With path MTU
  // discovery off, packets are built for the fixed kSctpPathMtu.
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kSctpPathMtu;
  if (auto s = setOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params, "PEER_ADDR_PARAMS"); !s) return s;
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(settings_.localPort);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return errorf("failed to bind SCTP socket: {}", std::strerror(errno));
  }
  return success();
}

// The socket is non-blocking, so EINPROGRESS is the normal answer and success means just that the
// handshake has begun; callbacks_.connected reports its completion. The remote address is the same
// id_ as the local one, because it names this transport and not a host.
Status SctpTransport::connect() {
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(settings_.remotePort);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return errorf("failed to connect SCTP: {}", std::strerror(errno));
  }
  return success();
}

void SctpTransport::input(std::span<const std::byte> packet) {
  if (closed_) return;
  auto self = shared_from_this();  // a callback below may close and release us
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  // usrsctp_conninput() can raise onUpcall() before it returns. Taking the flag here handles those
  // events at once, and the task that onUpcall() posted then finds the flag clear and does
  // nothing.
  if (eventsPosted_.exchange(false)) processEvents();
}

// Returns zero when the packet was taken and -1 otherwise, which is how usrsctp learns of a failed
// send.
int SctpTransport::output(const void* data, size_t length) {
  if (!callbacks_.output) return -1;
  return callbacks_.output(std::span(static_cast<const std::byte*>(data), length)) ? 0 : -1;
}

namespace {
// Set while this thread is inside send(): the upcalls usrsctp raises then
// only say that the socket is writable, which matters only when our own
// queue holds messages; skipping them saves a loop wake-up per message.
thread_local bool insideSend = false;
}  // namespace

void SctpTransport::onUpcall() {
  // Called from inside usrsctp (possibly on its timer thread): never call
  // back into usrsctp here, only hand the work to the loop.
  if (insideSend && !hasPending_.load(std::memory_order_relaxed)) return;
  // One posted task covers all upcalls until the flag is cleared. The task clears it before
  // reading events, so an upcall raised during processing posts a new task instead of being lost.
  // The weak pointer lets the transport be destroyed while a task is still queued.
  if (eventsPosted_.exchange(true)) return;
  loop_.post([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->eventsPosted_.exchange(false)) self->processEvents();
  });
}

void SctpTransport::processEvents() {
  if (closed_) return;
  int events = usrsctp_get_events(socket_);
  if (events & SCTP_EVENT_READ) receiveAll();
  // A callback run by receiveAll() may have closed the transport, so the flag is checked again
  // before flushing.
  if (closed_) return;
  if (events & SCTP_EVENT_WRITE) flushPending();
}

// Reads until usrsctp has nothing left, the association ends or a callback closes the transport.
// Messages are passed on as they come, and notifications go to handleNotification(). Pieces of a
// split message collect in partial_, which is shared by all streams, so the pieces of one message
// must arrive back to back.
void SctpTransport::receiveAll() {
  while (!closed_) {
    sctp_rcvinfo info{};
    socklen_t infoLength = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLength = sizeof from;
    ssize_t read = usrsctp_recvv(socket_, receiveBuffer_.data(), receiveBuffer_.size(),
                                 reinterpret_cast<sockaddr*>(&from), &fromLength, &info, &infoLength, &infoType,
                                 &flags);
    if (read < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOTCONN) {
        log::warn("SCTP receive failed: {}", std::strerror(errno));
      }
      return;
    }
    if (read == 0) {  // the association ended
      closed_ = true;
      if (callbacks_.closed) callbacks_.closed();
      return;
    }
    std::span<const std::byte> chunk(receiveBuffer_.data(), static_cast<size_t>(read));
    if (flags & MSG_NOTIFICATION) {
      if (flags & MSG_EOR) handleNotification(chunk);  // notifications fit the buffer whole
      continue;
    }
    bool complete = (flags & MSG_EOR) != 0;
    // The common case: a message that came whole is handed over straight from receiveBuffer_
    // without a copy. The span is overwritten by the next read, so the callback must copy what it
    // wants to keep.
    if (complete && partial_.empty() && !discardingPartial_) {
      if (chunk.size() > settings_.maxMessageSize) {
        log::warn("Dropped an SCTP message larger than {} bytes", settings_.maxMessageSize);
      } else if (callbacks_.message) {
        callbacks_.message(info.rcv_sid, ntohl(info.rcv_ppid), chunk);
      }
      continue;
    }
    if (!discardingPartial_) {
      // The limit is checked before the piece is stored. With a limit of 262144, pieces of 200000
      // and 100000 bytes add up to 300000, so the stored part is released and the remaining pieces
      // are skipped.
      if (partial_.size() + chunk.size() > settings_.maxMessageSize) {
        log::warn("Dropped an SCTP message larger than {} bytes", settings_.maxMessageSize);
        partial_.clear();
        partial_.shrink_to_fit();
        discardingPartial_ = true;
      } else {
        partial_.insert(partial_.end(), chunk.begin(), chunk.end());
      }
    }
    // The end of the message also ends discarding; without this reset the next message would be
    // thrown away too.
    if (complete) {
      if (!discardingPartial_ && callbacks_.message) callbacks_.message(info.rcv_sid, ntohl(info.rcv_ppid), partial_);
      partial_.clear();
      discardingPartial_ = false;
    }
  }
}

void SctpTransport::handleNotification(std::span<const std::byte> data) {
  if (data.size() < sizeof(sctp_notification::sn_header)) return;
  sctp_notification notification{};
  // Copying into a zeroed local gives aligned access and leaves unsent fields zero. The event may
  // be shorter than the union, or longer when it carries a stream list.
  std::memcpy(&notification, data.data(), std::min(data.size(), sizeof notification));
  if (notification.sn_header.sn_length > data.size()) return;
  switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      auto state = notification.sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) {
        if (callbacks_.connected) callbacks_.connected();
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        // Set before the callback, so a send() made from inside it is refused.
        closed_ = true;
        if (callbacks_.closed) callbacks_.closed();
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& reset = notification.sn_strreset_event;
      // Resets of our own outgoing streams raise this event too; here just the peer's completed
      // resets count.
      if (!(reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ||
          (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) {
        break;
      }
      // The list is read from the original data because it can run past the end of the local copy.
      // With a 12-byte header, a length of 16 yields (16 - 12) / 2 = 2 streams. An event without a
      // list yields an empty vector.
      size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
      size_t length = std::min<size_t>(reset.strreset_length, data.size());
      if (length < header) break;
      std::vector<uint16_t> streams((length - header) / sizeof(uint16_t));
      std::memcpy(streams.data(), data.data() + header, streams.size() * sizeof(uint16_t));
      if (callbacks_.incomingStreamsReset) callbacks_.incomingStreamsReset(streams);
      break;
    }
    default:
      break;
  }
}

// Has three outcomes: accepted, no room (success with wouldBlock set), and a real failure. Callers
// must look at wouldBlock as well as the status, since in the second case the message has not been
// taken and must be kept.
Status SctpTransport::sendNow(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool& wouldBlock) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  insideSend = true;
  ssize_t sent = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  insideSend = false;
  wouldBlock = false;
  if (sent >= 0) {
    // Counts accepted messages alone, because smoothedRtt() compares this number with the
    // unacknowledged chunks.
    messagesSent_.fetch_add(1, std::memory_order_relaxed);
    return success();
  }
  if (errno == EWOULDBLOCK || errno == EAGAIN) {
    wouldBlock = true;
    return success();
  }
  return errorf(Errc::closed, "SCTP send failed: {}", std::strerror(errno));
}

Status SctpTransport::send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data) {
  return sendOrQueue(stream, ppid, data, nullptr);
}

Status SctpTransport::send(uint16_t stream, uint32_t ppid, std::vector<std::byte>&& data) {
  return sendOrQueue(stream, ppid, data, &data);
}

Status SctpTransport::sendOrQueue(uint16_t stream, uint32_t ppid, std::span<const std::byte> data,
                                  std::vector<std::byte>* owned) {
  // May move the caller's buffer away. Later lines use data.size(), which the span stores itself,
  // so the byte counts stay right after the move.
  auto takeBuffer = [&] { return owned ? std::move(*owned) : std::vector<std::byte>(data.begin(), data.end()); };
  if (loop_.onLoopThread()) {
    std::lock_guard lock(sendMutex_);
    if (closed_) return Error("SCTP association is closed", Errc::closed);
    // Sending directly while anything waits would let this message overtake earlier ones.
    // sendNow() runs with sendMutex_ held, so an output callback reached from it must not call
    // send() or bufferedAmount(), which lock the same mutex.
    if (pending_.empty() && flushing_.empty()) {
      bool wouldBlock = false;
      if (auto status = sendNow(stream, ppid, data, wouldBlock); !status) return status;
      if (!wouldBlock) return success();
    }
    // The limit counts the messages waiting here on all streams. With the default of 16777216 and
    // 16777000 bytes waiting, 216 more fit and 217 are refused.
    if (queuedBytes_ + data.size() > settings_.maxBufferedBytes) return Error("data channel send buffer is full", Errc::full);
    queuedBytes_ += data.size();
    pending_.push_back(Pending{stream, ppid, takeBuffer()});
    pendingBytes_[stream] += data.size();
    // Tells onUpcall() that a writable socket now matters. No task is posted on this path: the
    // upcall for new room leads to flushPending().
    hasPending_.store(true);
    return success();
  }
  // Other threads hand their messages to the loop instead of entering
  // usrsctp themselves: one thread per association then does all SCTP work,
  // with no lock contention inside usrsctp, and one wake-up serves a batch.
  bool wake;
  {
    std::lock_guard lock(sendMutex_);
    if (closed_) return Error("SCTP association is closed", Errc::closed);
    if (queuedBytes_ + data.size() > settings_.maxBufferedBytes) return Error("data channel send buffer is full", Errc::full);
    queuedBytes_ += data.size();
    pending_.push_back(Pending{stream, ppid, takeBuffer()});
    pendingBytes_[stream] += data.size();
    hasPending_.store(true);
    // The first message of a batch posts the task and the others rely on it. flushPending() clears
    // the flag under the same lock under which it takes the queue, so no message falls between two
    // tasks.
    wake = !flushPosted_;
    flushPosted_ = true;
  }
  if (wake) {
    loop_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flushPending();
    });
  }
  return success();
}

SctpWindows SctpTransport::windows() const {
  SctpWindows windows;
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (usrsctp_getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &bytes, &length) == 0 && bytes > 0) {
    windows.sendBuffer = static_cast<size_t>(bytes);
  }
  // The previous call may have changed the length, so it is set again before each query. A query
  // that fails leaves its field at zero.
  length = sizeof bytes;
  if (usrsctp_getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, &length) == 0 && bytes > 0) {
    windows.receiveBuffer = static_cast<size_t>(bytes);
  }
  sctp_status status{};
  length = sizeof status;
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) == 0) {
    windows.peerWindow = status.sstat_rwnd;
  }
  return windows;
}

// Counts bytes waiting in pending_ and flushing_, not those usrsctp has already accepted. The
// figure drops when flushPending() settles its totals, not after each message.
size_t SctpTransport::bufferedAmount(uint16_t stream) const {
  std::lock_guard lock(sendMutex_);
  auto found = pendingBytes_.find(stream);
  return found == pendingBytes_.end() ? 0 : found->second;
}

std::optional<std::chrono::milliseconds> SctpTransport::smoothedRtt() const {
  if (socket_ == nullptr) return std::nullopt;
  sctp_status status{};
  socklen_t length = sizeof(status);
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) return std::nullopt;
  // usrsctp keeps the round trip in whole milliseconds, so a path faster
  // than one reads 0 before its first measurement and after it alike. The
  // first of our messages to be acknowledged brings a measurement: fewer
  // chunks outstanding than messages sent says one was.
  const uint64_t sent = messagesSent_.load(std::memory_order_relaxed);
  // With 5 messages sent and 3 chunks unacknowledged, a zero is a real measurement and 0 ms is
  // returned; with 1 sent and 1 unacknowledged nothing has been measured yet.
  if (status.sstat_primary.spinfo_srtt == 0 && !(sent > 0 && status.sstat_unackdata < sent)) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(status.sstat_primary.spinfo_srtt);
}

// Works in three steps: take the queue under the lock, send without it so other threads can keep
// queueing, then settle the counters under the lock again. Newly queued messages go behind those
// left from an earlier flush, which keeps the order.
void SctpTransport::flushPending() {
  {
    std::lock_guard lock(sendMutex_);
    flushPosted_ = false;
    if (flushing_.empty()) {
      flushing_.swap(pending_);
    } else {
      while (!pending_.empty()) {
        flushing_.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
    }
  }
  std::unordered_map<uint16_t, size_t> sentBytes;
  while (!flushing_.empty() && !closed_) {
    auto& next = flushing_.front();
    bool wouldBlock = false;
    auto status = sendNow(next.stream, next.ppid, next.data, wouldBlock);
    // No room: the message stays at the front for the next writable event.
    if (status && wouldBlock) break;
    if (!status) log::warn("Dropped a queued data-channel message: {}", status.error());
    // A message dropped on failure is counted as well, since it no longer occupies the queue. This
    // has to precede pop_front(), which destroys what next refers to.
    sentBytes[next.stream] += next.data.size();
    flushing_.pop_front();
  }
  std::vector<std::pair<uint16_t, size_t>> drained;
  {
    std::lock_guard lock(sendMutex_);
    for (auto [stream, bytes] : sentBytes) {
      // The counters are unsigned, so each subtraction is clamped at zero. If two of three
      // 1000-byte messages on a stream left, 1000 remain and bufferDrained reports that.
      queuedBytes_ -= std::min(queuedBytes_, bytes);
      size_t& left = pendingBytes_[stream];
      left -= std::min(left, bytes);
      drained.emplace_back(stream, left);
    }
    hasPending_.store(!pending_.empty() || !flushing_.empty());
  }
  if (callbacks_.bufferDrained) {
    // Called without the lock, so the callback may send() more at once.
    for (auto [stream, bytes] : drained) callbacks_.bufferDrained(stream, bytes);
  }
}

void SctpTransport::resetStream(uint16_t stream) {
  if (closed_) return;
  // sctp_reset_streams ends in a variable-length list, so the buffer has room for the header and
  // one stream number.
  std::vector<std::byte> buffer(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  reset->srs_stream_list[0] = stream;
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                         static_cast<socklen_t>(buffer.size())) != 0) {
    log::debug("SCTP stream reset failed: {}", std::strerror(errno));
  }
}

void SctpTransport::close() {
  struct socket* socket = nullptr;
  {
    std::lock_guard lock(sendMutex_);
    // Tests id_ and not closed_, because closed_ is also set when the association ends by itself
    // and the socket must still be released then. A second call, such as the destructor's, returns
    // here.
    if (id_ == 0) return;
    closed_ = true;
    pending_.clear();
    flushing_.clear();
    pendingBytes_.clear();
    queuedBytes_ = 0;
    socket = std::exchange(socket_, nullptr);
  }
  if (socket != nullptr) {
    // The upcall is removed first so that closing raises no further events. The id is unregistered
    // last, because usrsctp_close() still sends through the address made from it.
    usrsctp_set_upcall(socket, nullptr, nullptr);
    usrsctp_close(socket);  // sends ABORT through output() while DTLS is still there
  }
  usrsctp_runtime::unregisterTransport(std::exchange(id_, 0));
}

}  // namespace tolvar::rtc
