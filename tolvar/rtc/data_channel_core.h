#pragma once

// The state behind a DataChannel handle. Events are raised on the peer
// connection's loop; sends come from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::rtc {

class PeerConnectionCore;

class DataChannelCore : public std::enable_shared_from_this<DataChannelCore> {
 public:
  enum class State { Connecting, Open, Closed };

  DataChannelCore(std::weak_ptr<PeerConnectionCore> connection, std::string label);

  const std::string& label() const { return label_; }
  int streamId() const { return streamId_.load(); }
  void setStreamId(uint16_t id) { streamId_.store(id); }
  State state() const { return state_.load(); }

  Status send(std::span<const std::byte> message, bool binary);
  Status send(std::vector<std::byte>&& message);  // binary
  size_t bufferedAmount() const;
  void setBufferedAmountLowThreshold(size_t bytes) { lowThreshold_.store(bytes); }
  size_t bufferedAmountLowThreshold() const { return lowThreshold_.load(); }
  void close();  // any thread

  void setOpenCallback(std::function<void()> callback);
  void setCloseCallback(std::function<void()> callback);
  void setMessageCallback(std::function<void(std::span<const std::byte>, bool)> callback);
  void setBufferedAmountLowCallback(std::function<void()> callback);
  void setMessagesEndCallback(std::function<void()> callback);

  // Loop thread, raised by the peer connection.
  void raiseOpen();
  void raiseMessage(std::span<const std::byte> message, bool binary);
  void raiseBufferedAmountLow();
  // After the messages of one round: posted to the loop by the round's
  // first message, it runs once the loop has done what is ready now.
  void raiseMessagesEnd();
  // Marks the channel closed and raises close exactly once if it had been
  // open or connecting; clears every callback afterwards.
  void raiseClosed();

 private:
  // The connection to send a message of this size on, when the channel can.
  Result<std::shared_ptr<PeerConnectionCore>> connectionFor(size_t messageSize) const;
  std::weak_ptr<PeerConnectionCore> connection_;
  std::string label_;
  std::atomic<int> streamId_{-1};
  std::atomic<State> state_{State::Connecting};
  std::atomic<size_t> lowThreshold_{0};
  std::mutex callbackMutex_;
  bool openMissed_ = false;  // open raised before a callback was installed
  std::function<void()> openCallback_;
  std::function<void()> closeCallback_;
  // Shared so that each message copies a pointer, not the function.
  std::shared_ptr<const std::function<void(std::span<const std::byte>, bool)>> messageCallback_;
  std::function<void()> lowCallback_;
  std::function<void()> messagesEndCallback_;
  // Loop thread only: the end of this round is posted already.
  bool messagesEndPosted_ = false;
};

}  // namespace tolvar::rtc
