// The data-channel half of PeerConnectionCore: stream ids, DCEP (RFC 8832),
// message dispatch by PPID (RFC 8831 section 8) and closing by stream reset.

#include "tolvar/log/logger.h"
#include "tolvar/rtc/data_channel.h"
#include "tolvar/rtc/dcep.h"
#include "tolvar/rtc/peer_connection_core.h"

namespace tolvar::rtc {

namespace {

// RFC 8832 section 6: the DTLS client takes even stream ids, the server odd.
bool streamBelongsTo(uint16_t stream, DtlsRole role) { return (stream % 2 == 0) == (role == DtlsRole::Client); }

constexpr uint16_t kMaxStreamId = 1022;  // below the 1024 streams negotiated

}  // namespace

// Where the connection stands decides how far the new channel gets here. Before the DTLS role is
// known it waits in unassignedChannels_; with a role it gets its stream id at once; with SCTP up
// as well, its opening is posted to the loop.
Result<std::shared_ptr<DataChannelCore>> PeerConnectionCore::createDataChannel(std::string label) {
  // DCEP carries the label length in a 16-bit field, so 65535 bytes is the most it can express.
  if (label.size() > 65535) return Error("data channel label is too long", Errc::invalid);
  Result<std::shared_ptr<DataChannelCore>> result = Error("peer connection is closed", Errc::closed);
  Status status = runOnLoop([&]() -> Status {
    auto channel = std::make_shared<DataChannelCore>(weak_from_this(), std::move(label));
    unassignedChannels_.push_back(channel);
    if (dtlsRole_) assignStreamIds();
    if (sctpConnected_ && channel->streamId() >= 0) {
      // Open after this call returns, so that the caller can install its
      // callbacks first.
      loop_->post([self = weak_from_this(), channel] {
        if (auto core = self.lock(); core && !core->closed_.load()) core->openChannel(channel);
      });
    }
    result = channel;
    return success();
  });
  if (!status) return status.error();
  return result;
}

// Gives each waiting channel the next free id of our parity. As DTLS client we hand out 0, 2, 4
// and so on, as server 1, 3, 5. The counter only moves up, so an id is not handed out again after
// its channel closes.
void PeerConnectionCore::assignStreamIds() {
  if (!dtlsRole_) return;
  if (nextStreamId_ == 0 && *dtlsRole_ == DtlsRole::Server) nextStreamId_ = 1;
  for (auto& channel : unassignedChannels_) {
    while (channels_.count(nextStreamId_) != 0) nextStreamId_ += 2;
    // A client's last id is 1022 and a server's is 1021; the next step gives 1024 or 1023 and ends
    // here. The channel is closed and keeps its negative id, so createDataChannel posts no opening
    // for it.
    if (nextStreamId_ > kMaxStreamId) {
      log::warn("No SCTP stream left for data channel {}", channel->label());
      channel->raiseClosed();
      continue;
    }
    channel->setStreamId(nextStreamId_);
    channels_.emplace(nextStreamId_, channel);
    nextStreamId_ += 2;
  }
  unassignedChannels_.clear();
}

// Sends the DCEP open and reports the channel open without waiting for the ACK, which onDcep
// ignores when it comes. A channel closed between its creation and this call is no longer
// Connecting and is skipped.
void PeerConnectionCore::openChannel(const std::shared_ptr<DataChannelCore>& channel) {
  if (channel->state() != DataChannelCore::State::Connecting || channel->streamId() < 0) return;
  DcepOpen open;
  open.label = channel->label();
  auto message = encodeDcepOpen(open);
  auto stream = static_cast<uint16_t>(channel->streamId());
  if (auto status = sctp_->send(stream, kPpidDcep, message); !status) {
    log::warn("Failed to open data channel {}: {}", channel->label(), status.error());
    // Leave the map before raising the event, so that a callback does not find a dead channel
    // still registered on this stream.
    channels_.erase(stream);
    channel->raiseClosed();
    return;
  }
  // RFC 8832 section 6: the opener may send before the ACK arrives, as long
  // as its messages are ordered (they are).
  channel->raiseOpen();
}

void PeerConnectionCore::onSctpConnected() {
  if (closed_.load()) return;
  // Set before any channel opens: a channel created inside an open callback is not in the list
  // below, and createDataChannel posts its opening only when it sees this flag.
  sctpConnected_ = true;
  loop_->cancelTimer(std::exchange(handshakeTimer_, 0));
  // Work from a copy, because openChannel erases from channels_ when a send fails and its
  // callbacks may add channels, either of which could upset a walk over the map itself.
  std::vector<std::shared_ptr<DataChannelCore>> ours;
  for (auto& [stream, channel] : channels_) {
    if (channel->state() == DataChannelCore::State::Connecting) ours.push_back(channel);
  }
  for (auto& channel : ours) {
    if (closed_.load()) return;
    openChannel(channel);
  }
}

void PeerConnectionCore::onSctpClosed() {
  sctpConnected_ = false;
  // Empty the member before raising events. Both the DTLS and the SCTP closed callbacks lead here,
  // and the second one then finds no channels to report again. The clear() is needed since a
  // moved-from map has no guaranteed content.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [stream, channel] : channels) {
    if (closed_.load()) return;
    channel->raiseClosed();
  }
}

void PeerConnectionCore::onSctpMessage(uint16_t stream, uint32_t ppid, std::span<const std::byte> data) {
  if (closed_.load()) return;
  if (ppid == kPpidDcep) {
    onDcep(stream, data);
    return;
  }
  auto found = channels_.find(stream);
  // Messages still in flight when resetChannelStream removed the channel end up here.
  if (found == channels_.end()) {
    log::debug("Dropped a message on unknown SCTP stream {}", stream);
    return;
  }
  switch (ppid) {
    case kPpidBinary: found->second->raiseMessage(data, true); break;
    case kPpidString: found->second->raiseMessage(data, false); break;
    // SCTP cannot carry an empty message, so RFC 8831 sends a filler byte under a PPID of its own.
    // The payload is therefore ignored and an empty span delivered.
    case kPpidBinaryEmpty: found->second->raiseMessage({}, true); break;
    case kPpidStringEmpty: found->second->raiseMessage({}, false); break;
    default: log::debug("Dropped a message with unsupported PPID {}", ppid); break;
  }
}

// Accepts a channel the peer opens: check the stream, register the channel, acknowledge, hand it
// to the owner, then report it open.
void PeerConnectionCore::onDcep(uint16_t stream, std::span<const std::byte> data) {
  auto type = dcepMessageType(data);
  if (!type) {
    log::warn("Dropped a DCEP message: {}", type.error());
    return;
  }
  if (*type == DcepType::Ack) return;
  auto open = decodeDcepOpen(data);
  if (!open) {
    log::warn("Dropped a DCEP message: {}", open.error());
    return;
  }
  // If we are the DTLS client, an open on stream 4 is refused since even ids are ours, while one
  // on stream 5 passes unless that stream is already in use.
  if (!dtlsRole_ || streamBelongsTo(stream, *dtlsRole_) || channels_.count(stream) != 0) {
    log::warn("Dropped a DCEP open on SCTP stream {} that is not the peer's to open", stream);
    return;
  }
  if (open->channelType != 0x00) {
    log::debug("Peer opened data channel {} with type {:#x}; it is handled as reliable and ordered", open->label,
               open->channelType);
  }
  auto channel = std::make_shared<DataChannelCore>(weak_from_this(), open->label);
  channel->setStreamId(stream);
  channels_.emplace(stream, channel);
  // The ACK goes out before the owner sees the channel, so it precedes anything the owner's
  // callback sends on this stream.
  if (auto status = sctp_->send(stream, kPpidDcep, encodeDcepAck()); !status) {
    log::warn("Failed to acknowledge data channel {}: {}", open->label, status.error());
  }
  std::function<void(std::shared_ptr<DataChannel>)> callback;
  {
    // Copy under the lock and call outside it: the callback may install another callback, and
    // taking this non-recursive mutex twice on one thread would deadlock.
    std::lock_guard lock(callbackMutex_);
    callback = dataChannelCallback_;
  }
  if (callback) callback(std::make_shared<DataChannel>(channel));
  // The callback may have closed the connection, and closeChannelsOnLoop has then already reported
  // this channel closed, so no open event may follow. Otherwise raiseOpen comes last, after the
  // owner had its chance to install handlers.
  if (closed_.load()) return;
  channel->raiseOpen();
}

void PeerConnectionCore::onStreamsReset(const std::vector<uint16_t>& streams) {
  for (uint16_t stream : streams) {
    if (closed_.load()) return;
    auto found = channels_.find(stream);
    // For a reset that we started, resetChannelStream has already removed the entry. The peer's
    // answer stops here instead of setting off another reset.
    if (found == channels_.end()) continue;
    // This copy keeps the channel alive once the map's reference is erased.
    auto channel = found->second;
    channels_.erase(found);
    // RFC 8831 section 6.7: answer the peer's reset with ours.
    if (sctp_) sctp_->resetStream(stream);
    channel->raiseClosed();
  }
}

void PeerConnectionCore::onBufferDrained(uint16_t stream, size_t buffered) {
  if (closed_.load()) return;
  auto found = channels_.find(stream);
  if (found == channels_.end()) return;
  // The threshold is inclusive: with a threshold of 1000, 1000 bytes left raises the event and
  // 1001 does not. With 0 it takes an empty buffer.
  if (buffered <= found->second->bufferedAmountLowThreshold()) found->second->raiseBufferedAmountLow();
}

void PeerConnectionCore::resetChannelStream(DataChannelCore& channel) {
  int stream = channel.streamId();
  if (stream < 0) return;
  channels_.erase(static_cast<uint16_t>(stream));
  if (sctp_ && sctpConnected_) sctp_->resetStream(static_cast<uint16_t>(stream));
}

void PeerConnectionCore::closeChannelsOnLoop() {
  // Both containers are moved out first, so that close callbacks which create or close channels
  // cannot disturb the loops below.
  auto channels = std::move(channels_);
  channels_.clear();
  auto unassigned = std::move(unassignedChannels_);
  unassignedChannels_.clear();
  for (auto& [stream, channel] : channels) channel->raiseClosed();
  for (auto& channel : unassigned) channel->raiseClosed();
}

}  // namespace tolvar::rtc
