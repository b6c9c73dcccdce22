#pragma once

// A data channel (RFC 8831), the W3C RTCDataChannel reduced to what tethers
// use: ordered, reliable, binary and string messages.
//
// Callbacks run on the owning peer connection's loop thread, one at a time.
// close() may be called from any thread, also from inside a callback; once it
// returns no callback of this channel runs again, except that the close
// callback of an open channel has run exactly once by then.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::rtc {

class DataChannelCore;

class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<DataChannelCore> core);
  ~DataChannel();

  std::string label() const;
  // RFC 8832 stream id; empty until the DTLS role is settled.
  int streamId() const;
  bool isOpen() const;

  // Fails with Errc::closed when the channel is not open and with
  // Errc::invalid when the message exceeds the peer's a=max-message-size.
  // Never blocks: messages that SCTP cannot take yet wait in the channel's
  // buffer (see bufferedAmount).
  Status send(std::span<const std::byte> message);
  Status sendText(std::string_view message);
  // A binary message whose buffer the channel takes over: a message that has
  // to wait for SCTP waits in it, without a copy.
  Status send(std::vector<std::byte>&& message);

  // Bytes accepted by send() and not yet handed to SCTP.
  size_t bufferedAmount() const;
  void setBufferedAmountLowThreshold(size_t bytes);

  void onOpen(std::function<void()> callback);
  void onClose(std::function<void()> callback);
  // binary is false for string messages (PPID 51 and 57).
  void onMessage(std::function<void(std::span<const std::byte> message, bool binary)> callback);
  void onBufferedAmountLow(std::function<void()> callback);
  // Runs once after the messages the loop delivered in one go (what one
  // read of the network brought), before it waits for more: a receiver
  // that gathers messages hands them on there, one hand-off per batch
  // instead of one per message.
  void onMessagesEnd(std::function<void()> callback);

  void close();

 private:
  std::shared_ptr<DataChannelCore> core_;
};

}  // namespace tolvar::rtc
