// The tether record: its connection and channel, their callbacks, the
// connection-state reactions, expiry and teardown.
#include "tolvar/anchor/tether.h"

#include <vector>

#include "tolvar/anchor/anchor.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/task_pool.h"

namespace tolvar::anchor {

std::shared_ptr<Tether> Tether::create(std::weak_ptr<Anchor> anchor, std::string peerSignature, TetherSide side,
                                       runtime::TimerService& timers, std::chrono::milliseconds lifetime,
                                       std::chrono::milliseconds setupDeadline) {
  std::shared_ptr<Tether> tether(new Tether(std::move(anchor), std::move(peerSignature), side));
  std::weak_ptr<Tether> weak = tether;
  tether->timeout_ = timers.schedule(lifetime, [weak] {
    if (auto self = weak.lock()) self->disconnect();
  });
  tether->setupTimeout_ = timers.schedule(setupDeadline, [weak] {
    if (auto self = weak.lock()) self->setupDeadlinePassed();
  });
  return tether;
}

Tether::Tether(std::weak_ptr<Anchor> anchor, std::string peerSignature, TetherSide side)
    : anchor_(std::move(anchor)), peerSignature_(std::move(peerSignature)), side_(side) {}

Tether::~Tether() {
  timeout_.cancel();
  setupTimeout_.cancel();
  // A tether freed without a teardown (its anchor went first) still closes
  // its connection; no callback can reach it any more.
  if (auto channel = dc_.exchange(nullptr)) channel->close();
  if (auto connection = conn_.exchange(nullptr)) connection->close();
}

void Tether::setLocalSDP(rtc::SessionDescription description) {
  localSDP_.store(std::make_shared<const rtc::SessionDescription>(std::move(description)));
}

void Tether::setRemoteSDP(rtc::SessionDescription description) {
  remoteSDP_.store(std::make_shared<const rtc::SessionDescription>(std::move(description)));
}

Result<std::shared_ptr<rtc::PeerConnection>> Tether::createPeerConnection(const rtc::Configuration& configuration) {
  auto created = rtc::PeerConnection::create(configuration);
  if (!created) return std::move(created).error();
  std::shared_ptr<rtc::PeerConnection> connection = std::move(*created);
  std::weak_ptr<Tether> weak = weak_from_this();
  connection->onLocalCandidate([weak](std::optional<std::string> candidate) {
    // The end of gathering is not signalled to the peer.
    if (!candidate) return;
    auto self = weak.lock();
    if (!self) return;
    if (auto anchor = self->anchor_.lock()) anchor->offerCandiateSoon(self->peerSignature_, std::move(*candidate));
  });
  connection->onIceConnectionStateChange([weak](rtc::IceConnectionState state) {
    if (auto self = weak.lock()) self->handleIceState(state);
  });
  conn_.store(connection);
  return connection;
}

Result<std::shared_ptr<rtc::DataChannel>> Tether::createDataChannel(rtc::PeerConnection& connection) {
  auto channel = connection.createDataChannel(kChannelLabel);
  if (!channel) return std::move(channel).error();
  dc_.store(*channel);
  return *channel;
}

void Tether::adoptDataChannel(std::shared_ptr<rtc::DataChannel> channel) {
  initDataChannel(channel);
  dc_.store(std::move(channel));
}

void Tether::initDataChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  std::weak_ptr<Tether> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> weakChannel = channel;
  channel->onOpen([weak, weakChannel] {
    auto self = weak.lock();
    auto opened = weakChannel.lock();
    if (self && opened) self->channelOpened(opened);
  });
  channel->onClose([weak] {
    if (auto self = weak.lock()) self->channelClosed();
  });
  channel->onMessage([weak](std::span<const std::byte> message, bool /*binary*/) {
    auto self = weak.lock();
    if (!self) return;
    if (auto anchor = self->anchor_.lock()) anchor->receiveData(self, message);
  });
  channel->onMessagesEnd([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto anchor = self->anchor_.lock()) anchor->endReceiveRound(*self);
  });
}

void Tether::channelOpened(const std::shared_ptr<rtc::DataChannel>& channel) {
  auto anchor = anchor_.lock();
  if (!anchor || disconnected_.load()) return;
  everOpened_.store(true);
  wakeOpenWaiters();
  setupTimeout_.cancel();
  if (channelOpen_.exchange(true)) return;
  openChannel_.store(channel);
  anchor->dataChans_.insertOrAssign(peerSignature_, channel);
  if (anchor->Metrics_) anchor->Metrics_->numDataLinks.inc();
  log::info("Anchor {} tether to {}: data channel established", anchor->name(), peerSignature_);
}

void Tether::channelClosed() {
  auto anchor = anchor_.lock();
  if (!anchor) return;
  if (channelOpen_.load()) log::warn("Anchor {} tether to {}: data channel closed", anchor->name(), peerSignature_);
  forgetOpenChannel(anchor);
  // Every send to this peer would fail from now on while nothing expires
  // it for minutes: the tether goes, and the next packet makes a new one.
  teardownSoon();
}

void Tether::forgetOpenChannel(const std::shared_ptr<Anchor>& anchor) {
  if (!channelOpen_.exchange(false)) return;
  auto channel = openChannel_.exchange(nullptr);
  anchor->dataChans_.eraseIf(peerSignature_, [&](const auto& stored) { return stored == channel; });
  if (anchor->Metrics_) anchor->Metrics_->numDataLinks.dec();
}

void Tether::handleIceState(rtc::IceConnectionState state) {
  auto anchor = anchor_.lock();
  if (!anchor) return;
  const std::string name = anchor->name();
  using State = rtc::IceConnectionState;
  switch (state) {
    case State::New: log::info("Anchor {} tether to {}: New connection", name, peerSignature_); break;
    case State::Checking: log::info("Anchor {} tether to {}: Checking connection", name, peerSignature_); break;
    case State::Connected: log::info("Anchor {} tether to {}: Successfully connected", name, peerSignature_); break;
    case State::Completed: log::info("Anchor {} tether to {}: Connection completed", name, peerSignature_); break;
    case State::Disconnected:
      log::warn("Anchor {} tether to {}: Disconnected", name, peerSignature_);
      teardownSoon();
      break;
    case State::Failed:
      log::error("Anchor {} tether to {}: Connection failed", name, peerSignature_);
      teardownSoon();
      break;
    case State::Closed:
      log::info("Anchor {} tether to {}: Connection closed", name, peerSignature_);
      teardownSoon();
      break;
  }
}

void Tether::setupDeadlinePassed() {
  if (everOpened_.load() || disconnected_.load()) return;
  if (auto anchor = anchor_.lock()) {
    log::warn("Anchor {} tether to {}: data channel did not open in time", anchor->name(), peerSignature_);
  }
  disconnect();
}

void Tether::resetTimeout() { timeout_.restart(); }

void Tether::triggerTimeout() {
  timeout_.cancel();
  disconnect();
}

void Tether::teardownSoon() {
  if (disconnected_.load()) return;
  // The timer's task runs the teardown; when the timer is already done (or
  // its service has ended with the anchor), nobody else will: run it here.
  if (!timeout_.triggerNow()) disconnect();
}

void Tether::abandon() {
  disconnected_.store(true);
  timeout_.cancel();
  setupTimeout_.cancel();
  if (auto connection = conn_.exchange(nullptr)) connection->close();
}

bool Tether::waitOpen(runtime::Clock::time_point deadline, const runtime::CancelToken& cancel) {
  std::unique_lock lock(openMutex_);
  (void)cancel.waitUntil(openChanged_, lock, deadline, [&] { return everOpened_.load() || disconnected_.load(); });
  return everOpened_.load() && !disconnected_.load();
}

void Tether::wakeOpenWaiters() {
  // Taken once so that a waiter between its check and its wait is woken.
  { std::lock_guard lock(openMutex_); }
  openChanged_.notify_all();
}

void Tether::disconnect() {
  if (disconnected_.exchange(true)) return;
  wakeOpenWaiters();
  setupTimeout_.cancel();
  timeout_.cancel();
  // After close() returns no callback of the channel or the connection
  // runs again; an open channel has delivered its close event by then.
  if (auto channel = dc_.exchange(nullptr)) channel->close();
  if (auto connection = conn_.exchange(nullptr)) connection->close();
  auto anchor = anchor_.lock();
  if (!anchor) return;
  // Gauges settle before the entry leaves, so whoever sees it gone reads
  // settled gauges.
  forgetOpenChannel(anchor);
  if (anchor->Metrics_) anchor->Metrics_->numTethers.dec();
  anchor->tethers_.eraseIf(peerSignature_, [this](const auto& stored) { return stored.get() == this; });
  anchor->forgetRoutesThrough(peerSignature_);
  anchor->forgetStreamsOf(peerSignature_);
}

}  // namespace tolvar::anchor
