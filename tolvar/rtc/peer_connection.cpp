/*
 * Forwards each call to a shared PeerConnectionCore, which holds the state and does the work on
 * its loop thread. What is left here is ownership and conversion: create() builds the core first
 * and wraps it only on success, and channel cores are wrapped in DataChannel handles for the
 * caller. The core pointer is set once and never cleared, so a call made after close() still
 * reaches a core, which refuses work with a closed error.
 */
#include "tolvar/rtc/peer_connection.h"

#include "tolvar/rtc/peer_connection_core.h"

namespace tolvar::rtc {

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionCore> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() { close(); }

Result<std::unique_ptr<PeerConnection>> PeerConnection::create(Configuration configuration) {
  auto core = PeerConnectionCore::create(std::move(configuration));
  if (!core) return core.error();
  // The constructor is private, so std::make_unique could not reach it. The error return above
  // keeps a PeerConnection from ever existing without a core.
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(*core)));
}

Result<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(std::string label) {
  auto channel = core_->createDataChannel(std::move(label));
  if (!channel) return channel.error();
  return std::make_shared<DataChannel>(std::move(*channel));
}

Result<SessionDescription> PeerConnection::createOffer() { return core_->createOffer(); }
Result<SessionDescription> PeerConnection::createAnswer() { return core_->createAnswer(); }
Status PeerConnection::setLocalDescription(const SessionDescription& description) {
  return core_->setLocalDescription(description);
}
Status PeerConnection::setRemoteDescription(const SessionDescription& description) {
  return core_->setRemoteDescription(description);
}
Status PeerConnection::addRemoteCandidate(std::string_view candidate) { return core_->addRemoteCandidate(candidate); }

void PeerConnection::onLocalCandidate(std::function<void(std::optional<std::string>)> callback) {
  core_->setLocalCandidateCallback(std::move(callback));
}
void PeerConnection::onIceConnectionStateChange(std::function<void(IceConnectionState)> callback) {
  core_->setStateCallback(std::move(callback));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  core_->setDataChannelCallback(std::move(callback));
}

IceConnectionState PeerConnection::iceConnectionState() const { return core_->iceConnectionState(); }

PathStats PeerConnection::pathStats() { return core_->pathStats(); }

void PeerConnection::close() { core_->close(); }

}  // namespace tolvar::rtc
