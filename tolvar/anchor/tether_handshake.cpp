// How two anchors build a tether through the broker: the offering side
// (RTC), the answering side (handleRTC), the sync that starts the answering
// side's gathering, the trickled candidates, and the initiative rule that
// settles crossing offers: when both anchors offer at once, the tether
// offered by the larger signature survives.
#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/task_pool.h"
#include "tolvar/runtime/timer_service.h"
#include "tolvar/wire/frame.h"

namespace tolvar::anchor {

// --- Offering side ---

Result<std::shared_ptr<Tether>> Anchor::RTC(const std::string& peerSignature) {
  if (auto tether = tethers_.find(peerSignature)) return *tether;

  // Only the offering side locks: concurrent senders to one peer make one
  // offer, the later ones wait for about one handshake attempt.
  auto guard = tetherMutexes_.lock(peerSignature, ctx_.token(), runtime::Clock::now() + 2 * timeout_);
  if (!guard) return guard.error().wrap("failed to wait for tether to " + peerSignature + ": ");
  if (auto tether = tethers_.find(peerSignature)) return *tether;

  const std::string own = name();
  log::info("Anchor {} is creating egress tether to {}", own, peerSignature);
  auto tether = NewEngressTether(peerSignature);
  if (!tether) {
    log::error("Anchor {} failed to create egress tether to {}: {}", own, peerSignature, tether.error());
    return tether;
  }
  // Every later failure tears the half-built tether down before returning.
  auto fail = [&](std::string_view what, const Error& error) -> Result<std::shared_ptr<Tether>> {
    log::error("Anchor {} failed to {} {}: {}", own, what, peerSignature, error);
    (*tether)->triggerTimeout();
    return error;
  };
  if ((*tether)->disconnected()) {
    // The peer's offer met ours while ours was being built and won the
    // initiative: its tether is the one, and ours is never sent.
    if (auto winner = tethers_.find(peerSignature)) return *winner;
    return fail("offer RTC SDP to", Error("tether is closed"));
  }

  auto answer = offerRTC(*tether);
  if (!answer) return fail("offer RTC SDP to", answer.error());
  auto remote = rtc::SessionDescription::fromJson(answer->answer());
  if (!remote) return fail("unmarshal RTC SDP from", remote.error());
  if (auto s = syncRTC(peerSignature); !s) return fail("sync RTC with", s.error());

  auto connection = (*tether)->conn();
  auto local = (*tether)->localSDP();
  if (!connection || !local) return fail("set local SDP for tether to", Error("tether is closed"));
  if (auto s = connection->setLocalDescription(*local); !s) return fail("set local SDP for tether to", s.error());
  (*tether)->setRemoteSDP(*remote);
  if (auto s = connection->setRemoteDescription(*remote); !s) return fail("set remote SDP for tether to", s.error());
  return tether;
}

Result<std::shared_ptr<Tether>> Anchor::NewEngressTether(const std::string& peerSignature) {
  auto tether = newTether(peerSignature, TetherSide::Offering);
  if (!tether) return tether;
  auto built = [&]() -> Status {
    auto connection = (*tether)->createPeerConnection(rtcConfig_);
    if (!connection) return std::move(connection).error();
    auto channel = (*tether)->createDataChannel(**connection);
    if (!channel) return std::move(channel).error();
    (*tether)->initDataChannel(*channel);
    auto offer = (*connection)->createOffer();
    if (!offer) return std::move(offer).error();
    (*tether)->setLocalSDP(std::move(*offer));
    return success();
  }();
  if (!built) {
    (*tether)->triggerTimeout();
    return std::move(built).error();
  }
  return tether;
}

Result<RTC_Answer> Anchor::offerRTC(const std::shared_ptr<Tether>& tether) {
  log::debug("Anchor {} is sending RTC offer", name());
  auto local = tether->localSDP();
  if (!local) return Error("tether has no offer");
  RTC_Offer offer;
  offer.set_signature(signature_);
  offer.set_label(name());
  offer.set_offer(local->toJson());
  auto reply = TransmitMsg(tether->peerSignature(), RTC_OFFER, offer.SerializeAsString());
  if (!reply) return std::move(reply).error();
  auto opened = ParseMsg(*reply);
  if (!opened) return std::move(opened).error();
  if (opened->header.type() != RTC_ANSWER) {
    return errorf("unexpected message type: {}", static_cast<int>(opened->header.type()));
  }
  RTC_Answer answer;
  if (auto s = wire::decodeBody(opened->body, answer); !s) return std::move(s).error();
  return answer;
}

Status Anchor::syncRTC(const std::string& peerSignature) {
  log::debug("Anchor {} is sending RTC sync", name());
  RTC_Sync sync;
  sync.set_signature(signature_);
  sync.set_label(name());
  return SendMsg(peerSignature, RTC_SYNC, sync.SerializeAsString());
}

Result<std::shared_ptr<Tether>> Anchor::newTether(const std::string& peerSignature, TetherSide side) {
  if (!timers_) return Error("anchor is not started");
  if (tethers_.contains(peerSignature)) return Error("tether already exists");
  auto tether =
      Tether::create(weak_from_this(), peerSignature, side, *timers_, 8 * cacheTime_, tetherSetupDeadline_);
  // One atomic insert: two creations for one peer cannot both succeed.
  if (!tethers_.insert(peerSignature, tether)) {
    tether->abandon();
    return Error("tether already exists");
  }
  if (Metrics_) Metrics_->numTethers.inc();
  // Stop walks the table after raising this flag; a tether that came in
  // behind its walk is taken down here instead.
  if (closingTethers_.load()) {
    tether->disconnect();
    return Error("anchor is stopping");
  }
  return tether;
}

// --- Answering side ---

void Anchor::handleRTC(const broker::MqttMessage& request, std::string_view body) {
  const std::string own = name();
  RTC_Offer offer;
  if (auto s = wire::decodeBody(body, offer); !s) {
    log::error("Anchor {} failed to unmarshal RTC offer: {}", own, s.error());
    return;
  }
  log::debug("Anchor {} received RTC offer from {}", own, offer.label());
  auto description = rtc::SessionDescription::fromJson(offer.offer());
  if (!description) {
    log::error("Anchor {} failed to unmarshal session description: {}", own, description.error());
    return;
  }
  const std::string& peer = offer.signature();
  if (auto existing = tethers_.find(peer); existing && isCrossingOffer(**existing)) {
    if (signature_ >= peer) {
      // The peer's RTC times out and takes its offering attempt down.
      log::debug("Anchor {} won tether initiative", own);
      return;
    }
    (*existing)->disconnect();
    log::debug("Anchor {} lost tether initiative", own);
  } else if (existing) {
    // A peer offers only when it holds no tether to us: it lost this one (a
    // roam, a restart) while ours still looks alive, and would wait out
    // our consent checks before its offer could succeed.
    log::info("Anchor {} replaces its tether to {}: the peer offers a new one", own, peer);
    (*existing)->disconnect();
  }

  log::info("Anchor {} is creating ingress tether to {}", own, peer);
  auto tether = NewIngressTether(peer, *description);
  if (!tether) {
    log::error("Anchor {} failed to create ingress tether: {}", own, tether.error());
    return;
  }
  // A failure from here on leaves the tether to its connection state, its
  // setup deadline or its expiry.
  RTC_Answer answer;
  answer.set_signature(signature_);
  answer.set_label(own);
  answer.set_answer((*tether)->localSDP()->toJson());
  std::string encoded;
  if (!answer.SerializeToString(&encoded)) {
    log::error("Anchor {} failed to marshal rtc answer: {}", own, "failed to encode message body");
    return;
  }
  if (auto s = ReplyMsg(request, RTC_ANSWER, encoded); !s) {
    log::error("Anchor {} failed to send rtc answer: {}", own, s.error());
    return;
  }
  log::debug("Anchor {} sent RTC answer to {}", own, offer.label());
}

bool Anchor::isCrossingOffer(const Tether& existing) {
  // Our own offer still in flight, or still being built: both anchors
  // offered at once.
  return !existing.everOpened() && existing.side() == TetherSide::Offering;
}

Result<std::shared_ptr<Tether>> Anchor::NewIngressTether(const std::string& peerSignature,
                                                         const rtc::SessionDescription& offer) {
  auto tether = newTether(peerSignature, TetherSide::Answering);
  if (!tether) return tether;
  auto built = [&]() -> Status {
    auto connection = (*tether)->createPeerConnection(rtcConfig_);
    if (!connection) return std::move(connection).error();
    std::weak_ptr<Tether> weak = *tether;
    (*connection)->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> channel) {
      if (auto self = weak.lock()) self->adoptDataChannel(std::move(channel));
    });
    if (auto s = (*connection)->setRemoteDescription(offer); !s) return s;
    (*tether)->setRemoteSDP(offer);
    auto answer = (*connection)->createAnswer();
    if (!answer) return std::move(answer).error();
    (*tether)->setLocalSDP(std::move(*answer));
    return success();
  }();
  if (!built) {
    (*tether)->triggerTimeout();
    return std::move(built).error();
  }
  return tether;
}

void Anchor::handleRTCSync(std::string_view body) {
  const std::string own = name();
  RTC_Sync sync;
  if (auto s = wire::decodeBody(body, sync); !s) {
    log::error("Anchor {} failed to unmarshal rtc sync message: {}", own, s.error());
    return;
  }
  log::debug("Anchor {} received RTC SYNC message from {}", own, sync.label());
  auto tether = tethers_.find(sync.signature());
  if (!tether) {
    log::error("Anchor {} received RTC SYNC message for unknown tether: {}", own, sync.signature());
    return;
  }
  // The offering side holds the answer now: gathering may start here.
  auto connection = (*tether)->conn();
  auto local = (*tether)->localSDP();
  if (connection && local) (void)connection->setLocalDescription(*local);
}

// --- Candidates ---

void Anchor::offerCandiateSoon(const std::string& peerSignature, std::string candidate) {
  // Called on the rtc loop: the request (up to one time-out) runs in a task.
  if (!tasks_) return;
  (void)tasks_->submit([self = weak_from_this(), peerSignature, candidate = std::move(candidate)] {
    if (auto anchor = self.lock(); anchor && anchor->IsAlive()) (void)anchor->offerCandiate(peerSignature, candidate);
  });
}

Status Anchor::offerCandiate(const std::string& peerSignature, const std::string& candidate) {
  log::debug("Anchor {} is sending ICE candidate", name());
  CandidateOffer offer;
  offer.set_signature(signature_);
  offer.set_candidate(candidate);
  auto reply = TransmitMsg(peerSignature, CANDIDATE_OFFER, offer.SerializeAsString());
  if (!reply) return std::move(reply).error();
  auto opened = ParseMsg(*reply);
  if (!opened) return std::move(opened).error();
  if (opened->header.type() != CANDIDATE_ANSWER) {
    return errorf("expected candidate answer, got {}", static_cast<int>(opened->header.type()));
  }
  CandidateAnswer answer;
  return wire::decodeBody(opened->body, answer);
}

void Anchor::handleCandidate(const broker::MqttMessage& request, std::string_view body) {
  const std::string own = name();
  CandidateOffer offer;
  if (auto s = wire::decodeBody(body, offer); !s) {
    log::error("Anchor {} failed to unmarshal ICE candidate: {}", own, s.error());
    return;
  }
  // Without a tether the sender's request simply times out.
  auto tether = tethers_.find(offer.signature());
  if (!tether) return;
  // A candidate the connection refuses only leaves ICE one path fewer.
  if (auto connection = (*tether)->conn()) (void)connection->addRemoteCandidate(offer.candidate());
  std::string encoded;
  if (!CandidateAnswer().SerializeToString(&encoded)) {
    log::error("Anchor {} failed to marshal candidate answer: {}", own, "failed to encode message body");
    return;
  }
  if (auto s = ReplyMsg(request, CANDIDATE_ANSWER, encoded); !s) {
    log::error("Anchor {} failed to send candidate answer: {}", own, s.error());
  }
}

// --- Teardown of them all ---

void Anchor::closeTethers() {
  closingTethers_.store(true);
  expireEach(tethers_);
}

}  // namespace tolvar::anchor
