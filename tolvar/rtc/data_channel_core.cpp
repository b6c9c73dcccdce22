/*
 * Carries a channel from connecting to open to closed, passes its messages to the peer connection
 * and raises its callbacks. Sends check the state and size first, then go out on the channel's
 * stream. The raise methods copy a callback under the mutex and run it after unlocking, so a
 * callback may install others or close the channel without deadlocking. Closed is final, and
 * whoever sets it first raises the close callback.
 */
#include "tolvar/rtc/data_channel_core.h"

#include "tolvar/rtc/dcep.h"
#include "tolvar/rtc/peer_connection_core.h"

namespace tolvar::rtc {

// The connection is held weakly and locked for each use, so a channel does not keep its connection
// alive.
DataChannelCore::DataChannelCore(std::weak_ptr<PeerConnectionCore> connection, std::string label)
    : connection_(std::move(connection)), label_(std::move(label)) {}

// Returns a strong reference, so the connection outlives the send that follows. A message of
// exactly the peer's limit passes.
Result<std::shared_ptr<PeerConnectionCore>> DataChannelCore::connectionFor(size_t messageSize) const {
  if (state_.load() != State::Open) return Error("data channel is not open", Errc::closed);
  auto connection = connection_.lock();
  if (!connection) return Error("data channel is not open", Errc::closed);
  if (messageSize > connection->remoteMaxMessageSize()) {
    return errorf(Errc::invalid, "message of {} bytes exceeds the peer's limit of {} bytes", messageSize,
                  connection->remoteMaxMessageSize());
  }
  return connection;
}

Status DataChannelCore::send(std::span<const std::byte> message, bool binary) {
  auto connection = connectionFor(message.size());
  if (!connection) return std::move(connection).error();
  int stream = streamId_.load();
  if (message.empty()) {
    // RFC 8831 section 6.6: an empty message is sent as one zero byte with
    // its own PPID, since SCTP cannot carry empty user messages.
    static constexpr std::byte kZero[1] = {std::byte{0}};
    return (*connection)->sendOnStream(static_cast<uint16_t>(stream), binary ? kPpidBinaryEmpty : kPpidStringEmpty,
                                       kZero);
  }
  return (*connection)->sendOnStream(static_cast<uint16_t>(stream), binary ? kPpidBinary : kPpidString, message);
}

Status DataChannelCore::send(std::vector<std::byte>&& message) {
  if (message.empty()) return send(std::span<const std::byte>(message), true);
  auto connection = connectionFor(message.size());
  if (!connection) return std::move(connection).error();
  return (*connection)->sendOnStream(static_cast<uint16_t>(streamId_.load()), kPpidBinary, std::move(message));
}

size_t DataChannelCore::bufferedAmount() const {
  auto connection = connection_.lock();
  int stream = streamId_.load();
  // The id is -1 until one is assigned, and nothing can be buffered under it.
  if (!connection || stream < 0) return 0;
  return connection->bufferedOnStream(static_cast<uint16_t>(stream));
}

void DataChannelCore::close() {
  auto connection = connection_.lock();
  if (!connection) {
    raiseClosed();
    return;
  }
  // Closing on the loop keeps it in line with the events raised there. The state is tested inside
  // the task because another close may have come first, and the stream is reset before the close
  // callback runs.
  bool ran = connection->loop().call([&] {
    if (state_.load() == State::Closed) return;
    connection->resetChannelStream(*this);
    raiseClosed();
  });
  // The loop did not run the task, so the channel is closed on the calling thread instead.
  if (!ran) raiseClosed();
}

void DataChannelCore::setOpenCallback(std::function<void()> callback) {
  bool replay;
  {
    std::lock_guard lock(callbackMutex_);
    openCallback_ = std::move(callback);
    // Covers a channel that opened before its callback was installed: raiseOpen() left openMissed_
    // set, and the event is raised again now. Clearing the flag under the lock keeps a second
    // setter call from posting another replay.
    replay = openMissed_ && openCallback_ && state_.load() == State::Open;
    if (replay) openMissed_ = false;
  }
  if (!replay) return;
  if (auto connection = connection_.lock()) {
    // Posted so that the callback runs on the loop rather than in the setter's thread. The channel
    // may close before the task runs, hence the second look at the state.
    connection->loop().post([self = shared_from_this()] {
      if (self->state_.load() == State::Open) self->raiseOpen();
    });
  }
}

void DataChannelCore::setCloseCallback(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  closeCallback_ = std::move(callback);
}

void DataChannelCore::setMessageCallback(std::function<void(std::span<const std::byte>, bool)> callback) {
  std::lock_guard lock(callbackMutex_);
  // An empty function is stored as a null pointer, which is what raiseMessage() tests for.
  messageCallback_ = callback ? std::make_shared<const std::function<void(std::span<const std::byte>, bool)>>(
                                    std::move(callback))
                              : nullptr;
}

void DataChannelCore::setBufferedAmountLowCallback(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  lowCallback_ = std::move(callback);
}

void DataChannelCore::setMessagesEndCallback(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  messagesEndCallback_ = std::move(callback);
}

void DataChannelCore::raiseOpen() {
  if (state_.load() == State::Closed) return;
  // Stored before the callback runs, so that a send from inside it finds the channel open.
  state_.store(State::Open);
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = openCallback_;
    openMissed_ = !callback;
  }
  if (callback) callback();
}

void DataChannelCore::raiseMessage(std::span<const std::byte> message, bool binary) {
  if (state_.load() != State::Open) return;
  std::shared_ptr<const std::function<void(std::span<const std::byte>, bool)>> callback;
  bool wantsEnd;
  {
    std::lock_guard lock(callbackMutex_);
    // This reference keeps the function alive while it runs, even if it closes the channel or
    // replaces itself.
    callback = messageCallback_;
    wantsEnd = messagesEndCallback_ != nullptr;
  }
  if (callback) (*callback)(message, binary);
  // With three messages in a round, the first posts the task and the other two return here.
  if (!wantsEnd || messagesEndPosted_) return;
  // Posted from the loop itself, the task wakes nothing: it runs after the
  // sources that are ready now, that is after the rest of this read.
  if (auto connection = connection_.lock()) {
    messagesEndPosted_ = true;
    connection->loop().post([self = shared_from_this()] { self->raiseMessagesEnd(); });
  }
}

void DataChannelCore::raiseMessagesEnd() {
  // Cleared before the callback, so the next message posts a new task.
  messagesEndPosted_ = false;
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = messagesEndCallback_;
  }
  if (callback) callback();
}

void DataChannelCore::raiseBufferedAmountLow() {
  if (state_.load() != State::Open) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = lowCallback_;
  }
  if (callback) callback();
}

void DataChannelCore::raiseClosed() {
  // The exchange lets one caller through, however many close at once.
  if (state_.exchange(State::Closed) == State::Closed) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    // Taken out before the callbacks are cleared. Clearing them also frees what they captured,
    // which may include the channel itself.
    callback = std::move(closeCallback_);
    openCallback_ = nullptr;
    closeCallback_ = nullptr;
    messageCallback_ = nullptr;
    lowCallback_ = nullptr;
    messagesEndCallback_ = nullptr;
  }
  if (callback) callback();
}

}  // namespace tolvar::rtc
