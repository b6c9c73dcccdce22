/*
 * Forwards each call on a channel handle to the shared core, which holds the state, the callbacks
 * and the way to the connection.
 */
#include "tolvar/rtc/data_channel.h"

#include "tolvar/rtc/data_channel_core.h"

namespace tolvar::rtc {

DataChannel::DataChannel(std::shared_ptr<DataChannelCore> core) : core_(std::move(core)) {}
// Destroying the handle does not close the channel: it gives up one reference to the core, which
// others may still hold.
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return core_->label(); }
int DataChannel::streamId() const { return core_->streamId(); }
// A snapshot: the channel can close right after, so callers still have to check what send()
// returns.
bool DataChannel::isOpen() const { return core_->state() == DataChannelCore::State::Open; }

Status DataChannel::send(std::span<const std::byte> message) { return core_->send(message, true); }
// The core's overload for an owned buffer takes no binary flag, as it sends binary messages.
Status DataChannel::send(std::vector<std::byte>&& message) { return core_->send(std::move(message)); }
Status DataChannel::sendText(std::string_view message) {
  // Views the text's bytes without copying them; false selects the string PPIDs.
  return core_->send(std::as_bytes(std::span(message.data(), message.size())), false);
}

size_t DataChannel::bufferedAmount() const { return core_->bufferedAmount(); }
void DataChannel::setBufferedAmountLowThreshold(size_t bytes) { core_->setBufferedAmountLowThreshold(bytes); }

void DataChannel::onOpen(std::function<void()> callback) { core_->setOpenCallback(std::move(callback)); }
void DataChannel::onClose(std::function<void()> callback) { core_->setCloseCallback(std::move(callback)); }
void DataChannel::onMessage(std::function<void(std::span<const std::byte>, bool)> callback) {
  core_->setMessageCallback(std::move(callback));
}
void DataChannel::onBufferedAmountLow(std::function<void()> callback) {
  core_->setBufferedAmountLowCallback(std::move(callback));
}

void DataChannel::onMessagesEnd(std::function<void()> callback) { core_->setMessagesEndCallback(std::move(callback)); }

void DataChannel::close() { core_->close(); }

}  // namespace tolvar::rtc
