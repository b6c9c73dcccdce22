#include "tolvar/rtc/ice_transport.h"

#include <cstring>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <nice/agent.h>

#include "tolvar/log/logger.h"
#include "tolvar/rtc/coalesced_read.h"
#include "tolvar/rtc/coalesced_stun.h"

namespace tolvar::rtc {

namespace {

constexpr unsigned kComponent = 1;
// A full batch leaves at once rather than wait for the end of the round.
constexpr size_t kMaxBatch = 64;

void releaseAgent(GObject* agent, GAsyncResult*, gpointer data) {
  auto* released = static_cast<std::function<void()>*>(data);
  g_object_unref(agent);
  if (*released) (*released)();
  delete released;
}

IceComponentState fromNice(unsigned state) {
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING: return IceComponentState::Gathering;
    case NICE_COMPONENT_STATE_CONNECTING: return IceComponentState::Connecting;
    case NICE_COMPONENT_STATE_CONNECTED: return IceComponentState::Connected;
    case NICE_COMPONENT_STATE_READY: return IceComponentState::Ready;
    case NICE_COMPONENT_STATE_FAILED: return IceComponentState::Failed;
    default: return IceComponentState::Disconnected;
  }
}

}  // namespace

struct IceTransport::DirectPath {
  ~DirectPath() {
    // Off the direct path nobody answers a merged request: the agent reads
    // the socket on, datagram by datagram.
    if (coalesces) setDatagramCoalescing(fd, false);
    g_object_unref(socket);
  }
  GSocket* socket;  // owned reference
  int fd;
  bool coalesces = false;
  sockaddr_storage remote{};
  unsigned remoteLength = 0;
  DatagramSendState sendState;
};

IceTransport::IceTransport(EventLoop& loop, const IceSettings& settings, IceCallbacks callbacks)
    : coalesceReads_(settings.coalesceReads),
      unmergedReadsAfterLostAnswer_(settings.unmergedReadsAfterLostAnswer),
      loop_(loop),
      callbacks_(std::move(callbacks)) {}

Result<std::unique_ptr<IceTransport>> IceTransport::create(EventLoop& loop, IceSettings settings,
                                                           IceCallbacks callbacks) {
  std::unique_ptr<IceTransport> self(new IceTransport(loop, settings, std::move(callbacks)));
  NiceAgent* agent = nice_agent_new_full(
      loop.context(), NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (agent == nullptr) return Error("failed to create ICE agent");
  self->agent_ = agent;
  // Debian's libnice probes the LAN for UPnP gateways unless told not to.
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "controlling-mode", settings.controlling ? TRUE : FALSE,
               "keepalive-conncheck", TRUE, "force-relay", settings.relayOnly ? TRUE : FALSE, nullptr);
  if (!settings.stunAddress.empty()) {
    g_object_set(agent, "stun-server", settings.stunAddress.c_str(), "stun-server-port",
                 static_cast<guint>(settings.stunPort), nullptr);
  }
  for (const auto& text : settings.localAddresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str())) return errorf("invalid local address {}", text);
    nice_agent_add_local_address(agent, &address);
  }
  self->streamId_ = nice_agent_add_stream(agent, 1);
  if (self->streamId_ == 0) return Error("failed to add ICE stream");
  nice_agent_set_stream_name(agent, self->streamId_, "application");
  for (const auto& relay : settings.relays) {
    if (!nice_agent_set_relay_info(agent, self->streamId_, kComponent, relay.address.c_str(), relay.port,
                                   relay.username.c_str(), relay.password.c_str(), NICE_RELAY_TYPE_TURN_UDP)) {
      return errorf("invalid TURN server {}:{}", relay.address, relay.port);
    }
  }
  gchar* ufrag = nullptr;
  gchar* password = nullptr;
  if (!nice_agent_get_local_credentials(agent, self->streamId_, &ufrag, &password)) {
    return Error("failed to read ICE credentials");
  }
  self->localUfrag_ = ufrag;
  self->localPassword_ = password;
  g_free(ufrag);
  g_free(password);

  IceTransport* raw = self.get();
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(onCandidate), raw);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), raw);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(onStateChanged), raw);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), raw);
  nice_agent_attach_recv(agent, self->streamId_, kComponent, loop.context(),
                         reinterpret_cast<NiceAgentRecvFunc>(onReceive), raw);
  self->flushHook_ = loop.addBeforeWaitHook([raw] { raw->flushBatch(); });
  return self;
}

IceTransport::~IceTransport() { close(); }

void IceTransport::close(std::function<void()> released) {
  if (agent_ == nullptr || closed_) {
    if (released) released();
    return;
  }
  // What SCTP and DTLS said last (ABORT, close_notify) still goes out.
  flushBatch();
  loop_.removeBeforeWaitHook(std::exchange(flushHook_, 0));
  loop_.cancelTimer(std::exchange(coalescingTimer_, 0));
  direct_.reset();
  closed_ = true;
  nice_agent_attach_recv(agent_, streamId_, kComponent, loop_.context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  // The agent's last reference goes once TURN allocations are released; when
  // the loop stops first, GLib drops the pending callback and the agent with
  // the context.
  nice_agent_close_async(agent_, releaseAgent, new std::function<void()>(std::move(released)));
}

Status IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& password) {
  if (!nice_agent_set_remote_credentials(agent_, streamId_, ufrag.c_str(), password.c_str())) {
    return Error("failed to set remote ICE credentials");
  }
  return success();
}

Status IceTransport::gather() {
  if (!nice_agent_gather_candidates(agent_, streamId_)) return Error("failed to gather ICE candidates");
  return success();
}

void IceTransport::setControlling(bool controlling) {
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

namespace {

Result<NiceCandidate*> parseCandidate(NiceAgent* agent, unsigned streamId, const std::string& candidate) {
  if (candidate.size() > 1024 || candidate.rfind("candidate:", 0) != 0) {
    return Error("malformed ICE candidate (expected \"candidate:...\")", Errc::invalid);
  }
  std::string line = "a=" + candidate;
  NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(agent, streamId, line.c_str());
  if (parsed == nullptr) return Error("malformed ICE candidate", Errc::invalid);
  if (parsed->component_id != kComponent || parsed->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
    nice_candidate_free(parsed);
    return Error("unsupported ICE candidate (only UDP on component 1)", Errc::invalid);
  }
  return parsed;
}

}  // namespace

Status IceTransport::checkCandidate(const std::string& candidate) const {
  auto parsed = parseCandidate(agent_, streamId_, candidate);
  if (!parsed) return parsed.error();
  nice_candidate_free(*parsed);
  return success();
}

Status IceTransport::addRemoteCandidate(const std::string& candidate) {
  auto result = parseCandidate(agent_, streamId_, candidate);
  if (!result) return result.error();
  NiceCandidate* parsed = *result;
  GSList* list = g_slist_append(nullptr, parsed);
  int added = nice_agent_set_remote_candidates(agent_, streamId_, kComponent, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (added < 1) return Error("ICE agent refused the candidate");
  return success();
}

void IceTransport::enlargeSocketBuffers() {
  GSocket* socket = nice_agent_get_selected_socket(agent_, streamId_, kComponent);
  if (socket == nullptr) {
    log::debug("No selected ICE socket to enlarge");
    return;
  }
  // Twice SCTP's receive window (sctp_transport.cpp): a whole window may
  // arrive in one burst while the loop is busy, and the kernel counts each
  // datagram at about twice its size. A limit, not an allocation: an idle
  // socket holds nothing.
  constexpr int kDatagramBuffer = 16 * 1024 * 1024;
  auto granted = enlargeDatagramBuffers(g_socket_get_fd(socket), kDatagramBuffer);
  log::debug("ICE socket buffers: receive {} bytes, send {} bytes", granted.receive, granted.send);
  g_object_unref(socket);
}

void IceTransport::remoteGatheringDone() { nice_agent_peer_candidate_gathering_done(agent_, streamId_); }

bool IceTransport::send(std::span<const std::byte> datagram) {
  if (loop_.onLoopThread() && !closed_) {  // closed_ belongs to the loop
    batch_.add(datagram);
    if (batch_.size() >= kMaxBatch) flushBatch();
    return true;
  }
  return sendThroughAgent(datagram);
}

void IceTransport::flushBatch() {
  if (batch_.empty()) return;
  size_t done = 0;
  if (direct_) {
    auto sent = sendDatagramBatch(direct_->fd, reinterpret_cast<const sockaddr*>(&direct_->remote),
                                  direct_->remoteLength, batch_, &direct_->sendState);
    if (sent) {
      done = *sent;
    } else {
      log::debug("Sending through the ICE agent from now on: {}", sent.error());
      direct_.reset();
    }
  }
  for (size_t i = done; i < batch_.size(); ++i) sendThroughAgent(batch_[i]);
  batch_.clear();
}

namespace {

std::string describe(const NiceCandidate& candidate) {
  char address[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&candidate.addr, address);
  return fmt::format("{} port {} ({})", address, nice_address_get_port(&candidate.addr),
                     candidate.type == NICE_CANDIDATE_TYPE_HOST               ? "host"
                     : candidate.type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE ? "srflx"
                     : candidate.type == NICE_CANDIDATE_TYPE_PEER_REFLEXIVE   ? "prflx"
                                                                              : "relay");
}

std::string_view candidateType(const NiceCandidate& candidate) {
  switch (candidate.type) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    default: return "relay";
  }
}

std::string candidateAddress(const NiceCandidate& candidate) {
  char address[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&candidate.addr, address);
  return fmt::format("{} port {}", address, nice_address_get_port(&candidate.addr));
}

}  // namespace

std::optional<SelectedPair> IceTransport::selectedPair() const {
  if (closed_ || agent_ == nullptr) return std::nullopt;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, streamId_, kComponent, &local, &remote) || local == nullptr ||
      remote == nullptr) {
    return std::nullopt;
  }
  return SelectedPair{.localAddress = candidateAddress(*local),
                      .remoteAddress = candidateAddress(*remote),
                      .localType = std::string(candidateType(*local)),
                      .remoteType = std::string(candidateType(*remote))};
}

void IceTransport::updateDirectPath() {
  direct_.reset();
  if (closed_) return;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, streamId_, kComponent, &local, &remote) || local == nullptr ||
      remote == nullptr) {
    return;
  }
  std::string pair = describe(*local) + " -> " + describe(*remote);
  if (firstPair_.empty()) firstPair_ = pair;
  // A relay wraps every datagram: only the agent can send there. Once the
  // controlling peer has moved to another pair, the agent sends too: the
  // only lost associations we have seen (a browser renominating right after
  // the channel opened, a few runs in hundreds) had direct sends on the new
  // pair, and renominations are rare enough that speed does not matter there.
  bool direct = canSendDatagramBatches() && pair == firstPair_ && local->type != NICE_CANDIDATE_TYPE_RELAYED &&
                local->transport == NICE_CANDIDATE_TRANSPORT_UDP;
  GSocket* socket = direct ? nice_agent_get_selected_socket(agent_, streamId_, kComponent) : nullptr;
  log::debug("ICE pair {}, sent {}", pair, socket != nullptr ? "from its socket" : "through the agent");
  if (socket == nullptr) return;
  auto path = std::make_unique<DirectPath>();
  path->socket = socket;
  path->fd = g_socket_get_fd(socket);
  // The peer's bursts leave segmented (see sendDatagramBatch) and may then
  // arrive as one read, which onReceive splits again.
  path->coalesces = coalesceReads_;
  if (coalesceReads_ && coalescingTimer_ == 0 && !setDatagramCoalescing(path->fd, true)) {
    log::debug("ICE socket reads datagram by datagram");
  }
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&path->remote));
  path->remoteLength = nice_address_ip_version(&remote->addr) == 6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  direct_ = std::move(path);
}

bool IceTransport::sendThroughAgent(std::span<const std::byte> datagram) {
  int sent = nice_agent_send(agent_, streamId_, kComponent, static_cast<guint>(datagram.size()),
                             reinterpret_cast<const gchar*>(datagram.data()));
  return sent == static_cast<int>(datagram.size());
}

void IceTransport::onCandidate(NiceAgent* agent, void* candidate, void* self) {
  auto* transport = static_cast<IceTransport*>(self);
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(candidate));
  if (sdp == nullptr) return;
  std::string text(sdp);
  g_free(sdp);
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  if (transport->callbacks_.localCandidate) transport->callbacks_.localCandidate(std::move(text));
}

void IceTransport::onGatheringDone(NiceAgent*, unsigned, void* self) {
  auto* transport = static_cast<IceTransport*>(self);
  if (transport->callbacks_.localCandidate) transport->callbacks_.localCandidate(std::nullopt);
}

void IceTransport::onStateChanged(NiceAgent*, unsigned, unsigned component, unsigned state, void* self) {
  if (component != kComponent) return;
  auto* transport = static_cast<IceTransport*>(self);
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    transport->updateDirectPath();
  } else {
    transport->direct_.reset();
    transport->flushBatch();  // the agent decides whether they may still go
  }
  if (transport->callbacks_.stateChanged) transport->callbacks_.stateChanged(fromNice(state));
}

void IceTransport::onSelectedPair(NiceAgent*, unsigned, unsigned component, void*, void*, void* self) {
  if (component != kComponent) return;
  auto* transport = static_cast<IceTransport*>(self);
  transport->flushBatch();  // to the pair they were meant for
  transport->updateDirectPath();
}

void IceTransport::onReceive(NiceAgent*, unsigned, unsigned, unsigned length, char* data, void* self) {
  auto* transport = static_cast<IceTransport*>(self);
  ++transport->readCounts_.reads;
  // One read may hold several datagrams (see setDatagramCoalescing).
  forEachReadPiece(std::span(reinterpret_cast<const std::byte*>(data), length),
                   [&](ReadPiece kind, std::span<const std::byte> piece) {
                     if (transport->closed_) return;
                     if (kind == ReadPiece::Stun) {
                       transport->onMergedStun(piece);
                       return;
                     }
                     ++transport->readCounts_.records;
                     if (transport->callbacks_.packet) transport->callbacks_.packet(piece);
                   });
}

// The agent sees every STUN message that arrives on its own; this one came
// merged behind DTLS datagrams, and the agent took the whole read for data.
void IceTransport::onMergedStun(std::span<const std::byte> message) {
  switch (stunKind(message)) {
    case StunKind::BindingRequest:
      answerMergedRequest(message);
      return;
    case StunKind::Response:
      // An answer to one of the agent's own checks, and the agent keeps
      // consent to send (RFC 7675, "consent-freshness" above) only while
      // such answers arrive: libnice checks every 4 to 6 s and gives the
      // pair up about 10 s after the last answer it saw. It cannot be handed
      // this one, so the next answers must reach it directly: without
      // coalescing, every datagram is a read of its own for a while. Under
      // steady inbound load most answers would land here, so dropping them
      // silently would lose consent on our side instead. One lost answer
      // may still be one too many (two intervals may exceed those 10 s),
      // which is why coalescing is off unless asked for.
      ++readCounts_.answersLost;
      log::debug("STUN answer merged into a read; the ICE socket reads datagram by datagram for a while");
      pauseCoalescing();
      return;
    case StunKind::Indication:
      // The peer's keep-alive: it keeps NAT bindings open on the way and
      // asks for nothing, and the agent does nothing with it either.
    case StunKind::Other:
      ++readCounts_.stunIgnored;
      log::debug("Dropped a STUN message merged into a read");
      return;
  }
}

void IceTransport::answerMergedRequest(std::span<const std::byte> request) {
  if (!direct_) {
    // Off the direct path nothing says where the request came from.
    ++readCounts_.stunIgnored;
    log::debug("Dropped a STUN request merged into a read off the direct path");
    return;
  }
  gboolean controlling = FALSE;
  g_object_get(agent_, "controlling-mode", &controlling, nullptr);
  // A read merges datagrams of one flow only: the request came from the
  // selected pair's remote address, like the DTLS datagrams before it.
  StunAnswerContext context{localUfrag_, localPassword_, controlling != FALSE, direct_->remote};
  auto answer = answerBindingRequest(request, context);
  if (!answer) {
    ++readCounts_.stunRefused;
    if (auto suppressed = refusedStunLines_.admit("merged STUN request")) {
      log::warn("Dropped a STUN request merged into a read: {}{}", answer.error().text(),
                log::LineLimiter::suppressedNote(*suppressed));
    }
    return;
  }
  // Straight from the socket the request came in on, as the agent answers.
  DatagramBatch reply;
  reply.add(*answer);
  auto sent = sendDatagramBatch(direct_->fd, reinterpret_cast<const sockaddr*>(&direct_->remote),
                                direct_->remoteLength, reply);
  if (sent && *sent == 1) ++readCounts_.stunAnswered;
}

void IceTransport::pauseCoalescing() {
  if (!coalesceReads_ || !direct_ || coalescingTimer_ != 0) return;
  if (!setDatagramCoalescing(direct_->fd, false)) return;
  ++readCounts_.unmergedReadPeriods;
  coalescingTimer_ = loop_.addTimer(unmergedReadsAfterLostAnswer_, [this] {
    coalescingTimer_ = 0;
    if (direct_) setDatagramCoalescing(direct_->fd, true);
  });
}

}  // namespace tolvar::rtc
