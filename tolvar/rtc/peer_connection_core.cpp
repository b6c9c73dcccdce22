/*
 * Builds and runs one connection: ICE carries DTLS datagrams, DTLS carries SCTP, and SCTP messages
 * go to the data channels. Creation makes the certificate and the ICE transport; the remote
 * description then fixes the DTLS role and creates the DTLS transport, and a finished DTLS
 * handshake creates SCTP. Public calls go through the loop and wait there, so the flags that order
 * these steps need no lock. Only the SCTP pointer, the owner's callbacks and a few atomics are
 * shared with other threads. Closing undoes the layers from the channels down and ends the loop
 * last.
 */
#include "tolvar/rtc/peer_connection_core.h"

#include <openssl/rand.h>

#include "tolvar/log/logger.h"
#include "tolvar/rtc/data_channel.h"
#include "tolvar/rtc/ice_server.h"
#include "tolvar/rtc/local_addresses.h"

namespace tolvar::rtc {

namespace {

// Resolves each server in turn, so the wait can reach resolveTimeout per entry. One bad URL or
// unresolvable host fails the whole connection.
Result<IceSettings> iceSettingsFrom(const Configuration& configuration) {
  IceSettings settings;
  settings.relayOnly = configuration.relayOnly;
  settings.coalesceReads = configuration.coalesceReads;
  if (!configuration.localAddresses.empty()) {
    settings.localAddresses = configuration.localAddresses;
  } else {
    settings.localAddresses = gatherableAddresses(listInterfaceAddresses(), configuration.excludedInterfaceWord,
                                                  configuration.allowLoopback);
    // Once one address is given, libnice uses only those; with none it would
    // pick every interface, the excluded ones included.
    if (settings.localAddresses.empty()) settings.localAddresses.push_back("127.0.0.1");
  }
  for (const auto& server : configuration.iceServers) {
    auto url = parseIceServerUrl(server.url);
    if (!url) return url.error();
    auto address = resolveHost(url->host, configuration.resolveTimeout);
    if (!address) return address.error().wrap("ICE server " + server.url + ": ");
    if (url->turn) {
      settings.relays.push_back({*address, url->port, server.username, server.password});
    } else if (settings.stunAddress.empty()) {
      settings.stunAddress = *address;
      settings.stunPort = url->port;
    }
  }
  return settings;
}

}  // namespace

PeerConnectionCore::PeerConnectionCore(Configuration configuration)
    : loop_(std::make_unique<EventLoop>("rtc-loop")), configuration_(std::move(configuration)) {}

PeerConnectionCore::~PeerConnectionCore() {
  // Reached without a close() when initialise() failed, for example. The task captures this
  // directly because weak_from_this() can no longer be locked during destruction.
  if (!closed_.load()) loop_->call([this] { closeOnLoop(); });
  // May take about three seconds, the bound that closeOnLoop sets for ICE to finish.
  loop_->join();  // closeOnLoop stops the loop once libnice has let go
}

// Two steps are needed because weak_from_this() yields nothing until a shared_ptr owns the object,
// so the constructor cannot wire the callbacks. The shared_ptr is built from new since the
// constructor is private to make_shared.
Result<std::shared_ptr<PeerConnectionCore>> PeerConnectionCore::create(Configuration configuration) {
  std::shared_ptr<PeerConnectionCore> core(new PeerConnectionCore(std::move(configuration)));
  if (auto status = core->initialise(); !status) return status.error();
  return core;
}

Status PeerConnectionCore::initialise() {
  auto certificate = Certificate::generate();
  if (!certificate) return certificate.error();
  certificate_ = std::move(*certificate);
  unsigned char random[8];
  RAND_bytes(random, sizeof random);
  // Folds the eight bytes in, first byte highest: 0x12 then 0x34 gives 0x1234.
  for (unsigned char byte : random) sessionId_ = (sessionId_ << 8) | byte;
  sessionId_ &= 0x7fffffffffffffffULL;  // RFC 4566: the session id fits a signed 64-bit number
  // Done on the calling thread, before anything is handed to the loop, since resolving names can
  // block.
  auto settings = iceSettingsFrom(configuration_);
  if (!settings) return settings.error();
  // The loop gets only a weak reference. The connection owns the loop, so a strong one would be a
  // cycle that keeps both alive.
  loop_->setKeepAlive([weak = weak_from_this()]() -> std::shared_ptr<void> { return weak.lock(); });
  return runOnLoop([&]() -> Status {
    // libnice calls these from its own sources: each holds the connection
    // while it runs, as the loop's tasks do.
    IceCallbacks callbacks;
    callbacks.localCandidate = [weak = weak_from_this()](std::optional<std::string> c) {
      if (auto self = weak.lock()) self->onLocalCandidate(std::move(c));
    };
    callbacks.stateChanged = [weak = weak_from_this()](IceComponentState state) {
      if (auto self = weak.lock()) self->onIceState(state);
    };
    callbacks.packet = [weak = weak_from_this()](std::span<const std::byte> packet) {
      if (auto self = weak.lock()) self->onIcePacket(packet);
    };
    auto ice = IceTransport::create(*loop_, std::move(*settings), std::move(callbacks));
    if (!ice) return ice.error();
    ice_ = std::move(*ice);
    return success();
  });
}

// Runs the work on the loop and waits, which is why callers may capture their locals by reference.
// Work that finds the connection closed is skipped, and the preset error is what the caller gets.
Status PeerConnectionCore::runOnLoop(const std::function<Status()>& work) {
  Status result = Error("peer connection is closed", Errc::closed);
  loop_->call([&] {
    if (closed_.load()) return;
    result = work();
  });
  return result;
}

PathStats PeerConnectionCore::pathStats() {
  PathStats stats;
  loop_->call([&] {
    if (closed_.load()) return;
    if (ice_) stats.pair = ice_->selectedPair();
    if (sctp_) stats.smoothedRtt = sctp_->smoothedRtt();
  });
  return stats;
}

void PeerConnectionCore::setLocalCandidateCallback(std::function<void(std::optional<std::string>)> callback) {
  std::lock_guard lock(callbackMutex_);
  candidateCallback_ = std::move(callback);
}
void PeerConnectionCore::setStateCallback(std::function<void(IceConnectionState)> callback) {
  std::lock_guard lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}
void PeerConnectionCore::setDataChannelCallback(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  std::lock_guard lock(callbackMutex_);
  dataChannelCallback_ = std::move(callback);
}

// Refusals made inside the task go into result while the task itself returns success; status
// carries only the closed error from runOnLoop. createAnswer works the same way.
Result<SessionDescription> PeerConnectionCore::createOffer() {
  Result<SessionDescription> result = Error("peer connection is closed", Errc::closed);
  Status status = runOnLoop([&]() -> Status {
    if (answerer_) {
      result = Error("cannot create an offer after applying a remote offer", Errc::invalid);
      return success();
    }
    // Set when the offer is created, not when it is applied. From here on setRemoteDescription
    // refuses a remote offer and accepts an answer.
    offerer_ = true;
    ice_->setControlling(true);  // RFC 8445 section 6.1.1: the offerer controls
    SdpSession session;
    session.iceUfrag = ice_->localUfrag();
    session.icePassword = ice_->localPassword();
    session.fingerprint = certificate_->fingerprint();
    session.setup = DtlsSetup::ActPass;
    session.mid = localMid_;
    session.maxMessageSize = configuration_.maxMessageSize;
    result = SessionDescription{SdpType::Offer, buildSdp(session, sessionId_)};
    return success();
  });
  if (!status) return status.error();
  return result;
}

Result<SessionDescription> PeerConnectionCore::createAnswer() {
  Result<SessionDescription> result = Error("peer connection is closed", Errc::closed);
  Status status = runOnLoop([&]() -> Status {
    if (!answerer_ || !remote_ || !dtlsRole_) {
      result = Error("cannot create an answer without a remote offer", Errc::invalid);
      return success();
    }
    SdpSession session;
    session.iceUfrag = ice_->localUfrag();
    session.icePassword = ice_->localPassword();
    session.fingerprint = certificate_->fingerprint();
    // Tells the peer the role that setRemoteDescription already chose: as DTLS client we answer
    // active, as server passive.
    session.setup = *dtlsRole_ == DtlsRole::Client ? DtlsSetup::Active : DtlsSetup::Passive;
    // An answer repeats the mid of the offer's section instead of using our own localMid_.
    session.mid = remote_->mid;
    session.maxMessageSize = configuration_.maxMessageSize;
    result = SessionDescription{SdpType::Answer, buildSdp(session, sessionId_)};
    return success();
  });
  if (!status) return status.error();
  return result;
}

// Can succeed only once per connection, so there is no renegotiation. The type must match the side
// this connection has taken: an offer needs createOffer first, an answer needs an applied remote
// offer.
Status PeerConnectionCore::setLocalDescription(const SessionDescription& description) {
  return runOnLoop([&]() -> Status {
    if (localApplied_) return Error("local description is already applied", Errc::invalid);
    if (description.type == SdpType::Offer && !offerer_) return Error("no offer was created", Errc::invalid);
    if (description.type == SdpType::Answer && !answerer_) return Error("no remote offer was applied", Errc::invalid);
    auto parsed = parseSdp(description.sdp);
    if (!parsed) return parsed.error().wrap("invalid local description: ");
    // The ufrag is generated per connection, so comparing it catches a description that was
    // created by another one.
    if (parsed->iceUfrag != ice_->localUfrag()) return Error("local description is not this connection's", Errc::invalid);
    localApplied_ = true;
    if (auto status = ice_->gather(); !status) return status;
    // Both description setters make this call, because either of them may be the last to be
    // applied.
    maybeStartIce();
    return success();
  });
}

// Settles which side we are for ICE and DTLS, stores what the peer announced and creates the DTLS
// transport. The order matters: setUpDtls reads remote_, and assignStreamIds needs the role that
// setUpDtls records.
Status PeerConnectionCore::setRemoteDescription(const SessionDescription& description) {
  return runOnLoop([&]() -> Status {
    if (remoteApplied_) return Error("remote description is already applied", Errc::invalid);
    auto parsed = parseSdp(description.sdp);
    if (!parsed) return parsed.error().wrap("invalid remote description: ");
    if (parsed->sctpPort != 5000) {
      log::debug("Peer uses SCTP port {}", parsed->sctpPort);
    }
    DtlsRole role;
    if (description.type == SdpType::Offer) {
      if (offerer_) return Error("cannot apply a remote offer after creating an offer", Errc::invalid);
      answerer_ = true;
      ice_->setControlling(false);
      // RFC 8842 section 5.3: we answer active (the DTLS client) unless the
      // offerer insists on being active itself.
      role = parsed->setup == DtlsSetup::Active ? DtlsRole::Server : DtlsRole::Client;
    } else {
      if (!offerer_) return Error("cannot apply a remote answer without an offer", Errc::invalid);
      // actpass leaves the choice of role to the other side. Only an offer may do that; an answer
      // has to settle it.
      if (parsed->setup == DtlsSetup::ActPass) return Error("answer must not use a=setup:actpass", Errc::invalid);
      // Follow a=setup, not the ICE role: a browser answer says active while
      // being ICE-controlled.
      role = parsed->setup == DtlsSetup::Active ? DtlsRole::Server : DtlsRole::Client;
    }
    if (auto status = ice_->setRemoteCredentials(parsed->iceUfrag, parsed->icePassword); !status) return status;
    for (auto& candidate : parsed->candidates) {
      // Entries already in the list count towards the limit. With 120 held and 10 in the
      // description, the first 8 are taken and the last 2 are dropped without an error.
      if (pendingCandidates_.size() < kMaxPendingCandidates) pendingCandidates_.push_back(std::move(candidate));
    }
    if (parsed->endOfCandidates) pendingGatheringDone_ = true;
    remoteMaxMessageSize_.store(parsed->maxMessageSize);
    // parsed is moved from here, so the code below reads remote_ instead.
    remote_ = std::move(*parsed);
    if (auto status = setUpDtls(role); !status) return status;
    remoteApplied_ = true;
    // Channels created before this point had no id, as its parity depends on the DTLS role. They
    // get one now and are opened by onSctpConnected.
    assignStreamIds();
    maybeStartIce();
    return success();
  });
}

// Creates the DTLS transport for the chosen role and ties it to the layers on both sides. It is
// given the fingerprint from the remote description, so remote_ must be set before the call.
Status PeerConnectionCore::setUpDtls(DtlsRole role) {
  dtlsRole_ = role;
  DtlsCallbacks callbacks;
  // These callbacks hold a plain this, as the object owns the transport. ice_ is declared before
  // dtls_ and so is destroyed after it.
  callbacks.sendDatagram = [this](std::span<const std::byte> datagram) { return ice_->send(datagram); };
  callbacks.connected = [this] { onDtlsConnected(); };
  callbacks.data = [this](std::span<const std::byte> data) {
    // sctp_ is null until onDtlsConnected has run and again after closeOnLoop; data arriving then
    // is dropped.
    if (sctp_) sctp_->input(data);
  };
  callbacks.failed = [this](const Error& error) { failConnection(error); };
  callbacks.closed = [this] {
    log::debug("Peer closed DTLS");
    onSctpClosed();
    setState(IceConnectionState::Closed);
  };
  auto dtls = DtlsTransport::create(*loop_, *certificate_, role, remote_->fingerprint, std::move(callbacks));
  if (!dtls) return dtls.error();
  dtls_ = std::move(*dtls);
  // Packets kept before a DTLS transport existed are replayed once dtls_ is set. If everConnected_
  // already holds, the handshake is started first and the packets follow.
  auto early = std::move(earlyPackets_);
  earlyPackets_.clear();
  if (everConnected_) startDtls();
  for (const auto& packet : early) dtls_->receive(packet);
  return success();
}

// May be called repeatedly: it does nothing before dtls_ exists or once the handshake has started.
void PeerConnectionCore::startDtls() {
  if (dtlsStarted_ || !dtls_) return;
  dtlsStarted_ = true;
  // One deadline covers the DTLS handshake and the SCTP setup together; onSctpConnected cancels
  // it. It is armed before start(), so the timer is in place whatever start() leads to.
  handshakeTimer_ = loop_->addTimer(configuration_.handshakeDeadline, [this] {
    // The timer has fired, so forget its id; otherwise a later cancel would use a stale one.
    handshakeTimer_ = 0;
    if (!sctpConnected_) failConnection(Error("DTLS and SCTP did not come up in time"));
  });
  dtls_->start();
}

// Creates SCTP on top of the finished DTLS handshake. Channels do not open yet: that waits for the
// connected callback, which leads to onSctpConnected.
void PeerConnectionCore::onDtlsConnected() {
  SctpCallbacks callbacks;
  callbacks.output = [this](std::span<const std::byte> packet) { return dtls_->send(packet); };
  callbacks.connected = [this] { onSctpConnected(); };
  callbacks.closed = [this] { onSctpClosed(); };
  callbacks.message = [this](uint16_t stream, uint32_t ppid, std::span<const std::byte> data) {
    onSctpMessage(stream, ppid, data);
  };
  callbacks.incomingStreamsReset = [this](const std::vector<uint16_t>& streams) { onStreamsReset(streams); };
  callbacks.bufferDrained = [this](uint16_t stream, size_t buffered) { onBufferDrained(stream, buffered); };
  SctpSettings settings;
  settings.remotePort = remote_ ? remote_->sctpPort : 5000;
  settings.maxMessageSize = configuration_.maxMessageSize;
  settings.maxBufferedBytes = configuration_.maxBufferedBytes;
  auto sctp = SctpTransport::create(*loop_, settings, std::move(callbacks));
  if (!sctp) {
    failConnection(sctp.error());
    return;
  }
  {
    // Only the loop thread changes sctp_, so its own reads go without the lock. The lock is for
    // sendOnStream and bufferedOnStream, which copy the pointer on other threads. It is set before
    // connect(), so that replies passed up by DTLS find it.
    std::lock_guard lock(sctpMutex_);
    sctp_ = *sctp;
  }
  if (auto status = sctp_->connect(); !status) failConnection(status.error());
}

void PeerConnectionCore::failConnection(const Error& error) {
  if (closed_.load()) return;
  IceConnectionState current = state_.load();
  // The first failure counts. If DTLS fails and the handshake deadline then expires, the second
  // call ends here without another warning or state change.
  if (current == IceConnectionState::Failed || current == IceConnectionState::Closed) return;
  log::warn("Peer connection failed: {}", error);
  setState(IceConnectionState::Failed);
}

// Takes its own reference under the lock and sends outside it. closeOnLoop can then take sctp_
// away meanwhile without waiting for the send, and the transport stays alive until the send
// returns.
Status PeerConnectionCore::sendOnStream(uint16_t stream, uint32_t ppid, std::span<const std::byte> data) {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(sctpMutex_);
    sctp = sctp_;
  }
  if (!sctp) return Error("data channel is not open", Errc::closed);
  return sctp->send(stream, ppid, data);
}

// As above, but hands the buffer on instead of passing a view. If there is no transport, the
// caller's vector is left untouched.
Status PeerConnectionCore::sendOnStream(uint16_t stream, uint32_t ppid, std::vector<std::byte>&& data) {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(sctpMutex_);
    sctp = sctp_;
  }
  if (!sctp) return Error("data channel is not open", Errc::closed);
  return sctp->send(stream, ppid, std::move(data));
}

size_t PeerConnectionCore::bufferedOnStream(uint16_t stream) const {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(sctpMutex_);
    sctp = sctp_;
  }
  return sctp ? sctp->bufferedAmount(stream) : 0;
}

void PeerConnectionCore::close() {
  if (closed_.load()) return;
  loop_->call([this] { closeOnLoop(); });
}

void PeerConnectionCore::closeOnLoop() {
  // Checked again on the loop, because two threads can both pass the check in close() before
  // either task runs.
  if (closed_.load()) return;
  // Close events first, while the connection still counts as open, so that
  // each open channel reports exactly once.
  closeChannelsOnLoop();
  closed_.store(true);
  // As close() in the W3C API: the state is closed from now on, and no
  // event tells it (the owner closed it itself).
  state_.store(IceConnectionState::Closed);
  {
    std::lock_guard lock(callbackMutex_);
    // Dropping the callbacks also releases whatever they captured, which might otherwise keep the
    // owner's objects alive.
    candidateCallback_ = nullptr;
    stateCallback_ = nullptr;
    dataChannelCallback_ = nullptr;
  }
  for (unsigned int* timer : {&connectivityTimer_, &disconnectedTimer_, &handshakeTimer_}) {
    loop_->cancelTimer(std::exchange(*timer, 0));
  }
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(sctpMutex_);
    // Taken out under the lock, so senders from now on find null and get the closed error. Closing
    // happens after the lock is released.
    sctp = std::move(sctp_);
  }
  if (sctp) sctp->close();
  // DTLS closes after SCTP because SCTP's last packets leave through dtls_->send. The object
  // itself stays, as the SCTP output callback refers to it.
  if (dtls_) dtls_->close();
  // The loop ends when libnice has released its TURN allocations, or after
  // a bound if a TURN server does not answer.
  // The loop (and this object) may be gone when these run: they hold only
  // the loop's shared state.
  auto stop = loop_->stopper();
  loop_->addTimer(std::chrono::seconds(3), stop);
  if (ice_) {
    ice_->close(stop);
  } else {
    // There is no ICE transport if initialise() failed before creating one, for example on an
    // unresolvable server. Nothing needs releasing then, and the loop can end at once.
    stop();
  }
}

}  // namespace tolvar::rtc
