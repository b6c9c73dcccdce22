// End-to-end streams: the sending anchor asks the domain who serves an
// address, with a fresh ML-KEM-1024 key; the anchor that serves it
// encapsulates a key to it and hands back the stream's identifier sealed
// under that key. Who serves: the anchor holding the address, the portal
// exporting the local network that contains it (for its owner only), or,
// for a public address, any portal.
#include "tolvar/anchor/address_class.h"
#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/crypto/uuid.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/timer_service.h"
#include "tolvar/wire/frame.h"

namespace tolvar::anchor {

namespace mlkem = crypto::mlkem1024;

// --- Sending end ---

Result<std::shared_ptr<EgressStream>> Anchor::Stream(const std::string& dstIP) {
  // Every packet comes here with its canonical destination text: a hit
  // costs one lookup, and only a miss parses the address.
  if (auto stream = egressStreams_.find(dstIP)) return *stream;
  auto address = netip::Address::parse(dstIP);
  if (!address) return errorf(Errc::invalid, "invalid IP: {}", dstIP);
  // addEgressStream() stores under this canonical text. A caller that wrote the address in another
  // form missed above, so the table is tried again; otherwise one destination could get a second
  // stream.
  const std::string ip = address->toString();
  if (ip != dstIP) {
    if (auto stream = egressStreams_.find(ip)) return *stream;
  }
  // Nobody can serve these; asking would only cost every anchor a key.
  if (!isServable(*address)) return errorf(Errc::invalid, "no stream can serve {}", ip);

  // One exchange at a time for each address: the guard is held through the request and the
  // insertion until this function returns. Others wait for at most twice timeout_, so 5 s would
  // give them 10 s, or until the anchor's context is cancelled.
  auto guard = streamMutexes_.lock(ip, ctx_.token(), runtime::Clock::now() + 2 * timeout_);
  if (!guard) return guard.error().wrap("failed to wait for stream to " + ip + ": ");
  // Whoever waited for the lock usually finds the stream that its previous holder made, and needs
  // no exchange of its own.
  if (auto stream = egressStreams_.find(ip)) return *stream;

  const std::string own = name();
  log::debug("Anchor {} is creating egress stream to {}", own, ip);
  auto keys = mlkem::generateKeyPair();
  if (!keys) {
    log::error("Anchor {} failed to generate kyber keys for stream to {}: {}", own, ip, keys.error());
    return std::move(keys).error();
  }
  StreamRequest request;
  request.set_ip(ip);
  // The serving anchor hands this to isRoutable() to decide whether the requester may reach the
  // address.
  request.set_uid(GetUID());
  request.set_public_key(keys->encapsulationKey.data(), keys->encapsulationKey.size());
  std::string encoded;
  if (!request.SerializeToString(&encoded)) {
    log::error("Anchor {} failed to marshal stream request: {}", own, "failed to encode message body");
    return Error("failed to encode message body");
  }
  // Goes to the whole domain. An anchor that does not serve the address stays silent in
  // handleStream(), so there is no refusal to look for in the reply.
  auto reply = TransmitMsg(domainSignature_, STREAM_REQUEST, encoded);
  if (!reply) return std::move(reply).error();
  auto opened = ParseMsg(*reply);
  if (!opened) {
    log::error("Anchor {} failed to parse stream request: {}", own, opened.error());
    return std::move(opened).error();
  }
  // Checked before the body is decoded, because protobuf skips unknown fields and may accept a
  // message of another type without an error.
  if (opened->header.type() != STREAM_RESPONSE) {
    return errorf("expected stream response, got {}", static_cast<int>(opened->header.type()));
  }
  StreamResponse response;
  if (auto s = wire::decodeBody(opened->body, response); !s) return std::move(s).error();
  log::debug("Anchor {} received stream response for {}, dst: {}", own, ip, response.signature());

  // An ML-KEM-1024 ciphertext is exactly 1568 bytes, so one of 1567 is refused here, before
  // decapsulation.
  if (response.cipher().size() != mlkem::kCiphertextSize) {
    return errorf(Errc::invalid, "invalid kyber ciphertext size: {}", response.cipher().size());
  }
  // The name becomes the stream's peerSignature, by which forgetStreamsOf() finds it when the
  // tether to that anchor goes.
  if (response.signature().empty()) return Error("stream response names no anchor");
  auto secret = mlkem::decapsulate(keys->decapsulationKey, crypto::byteSpan(response.cipher()));
  if (!secret) return std::move(secret).error();
  // A ciphertext made for another key pair yields an unrelated secret, and
  // the identifier does not decrypt under it.
  auto streamID = crypto::decrypt(crypto::byteSpan(response.encrypted_stream_id()), secret->bytes());
  if (!streamID) return std::move(streamID).error();
  const std::string id(crypto::textView(*streamID));
  log::debug("Anchor {} extracted shared key for stream {}", own, id);
  return addEgressStream(ip, response.signature(), id, std::move(*secret));
}

Result<std::shared_ptr<EgressStream>> Anchor::addEgressStream(const std::string& ip, const std::string& peerSignature,
                                                              const std::string& streamID, StreamKey sharedKey) {
  // Without the timer service the stream could not expire, so none is made before the anchor has
  // started.
  if (!timers_) return Error("anchor is not started");
  // Lives 2 * cacheTime_ against 4 * cacheTime_ for the receiving end: with a cacheTime_ of 5
  // minutes, 10 against 20. When both fall idle together, the sender drops the stream first and
  // does not go on sealing for an identifier the receiver has forgotten.
  auto stream = EgressStream::create(weak_from_this(), ip, peerSignature, streamID, std::move(sharedKey),
                                     options_.streamKeyBudget, *timers_, 2 * cacheTime_);
  if (!stream) return stream;
  egressStreams_.insertOrAssign(ip, *stream);
  if (Metrics_) Metrics_->egressStreamTableSize.inc();
  log::debug("Anchor {} created egress stream to {}, streamID: {}", name(), ip, streamID);
  return stream;
}

// --- Serving end ---

void Anchor::handleStream(const broker::MqttMessage& request, std::string_view body) {
  // A refusal or failure here ends in a plain return, at most logged; the requester is told
  // nothing. The steps that can fail without leaving a trace come first, then the stream is
  // registered, and the reply goes last.
  const std::string own = name();
  StreamRequest wanted;
  if (auto s = wire::decodeBody(body, wanted); !s) {
    log::error("Anchor {} failed to unmarshal stream request: {}", own, s.error());
    return;
  }
  auto address = netip::Address::parse(wanted.ip());
  if (!address) {
    log::error("Anchor {} received invalid IP: {}", own, wanted.ip());
    return;
  }
  log::debug("Anchor {} received stream request to {}", own, address->toString());
  if (!isServable(*address)) return;
  // ::ffff:10.0.0.1 is judged as the private 10.0.0.1 it carries.
  const std::string ip = unmapped(*address).toString();
  const bool exitFor = portal_ && public_ && options_.offersExit && unmapped(*address).isV4();
  const bool serve = isRoutable(ip, wanted.uid()) || (!isPrivate(*address) && exitFor);
  if (!serve) return;
  // The requester is whoever the reply goes to.
  const std::string& requester = request.responseTopic;
  // Without a response topic there is nobody to answer. The topic is also the name under which the
  // ingress limit counts the stream and forgetStreamsOf() looks for it.
  if (requester.empty()) return;
  if (auto s = mlkem::checkEncapsulationKey(crypto::byteSpan(wanted.public_key())); !s) {
    log::error("Anchor {} received stream request with an unusable key: {}", own, s.error());
    return;
  }

  auto encapsulation = mlkem::encapsulate(crypto::byteSpan(wanted.public_key()));
  if (!encapsulation) {
    log::error("Anchor {} received stream request with an unusable key: {}", own, encapsulation.error());
    return;
  }
  // A fresh identifier for each request: the same requester asking twice for one address gets two
  // separate entries, each with its own key and slot.
  auto streamID = crypto::uuidV4();
  if (!streamID) {
    log::error("Anchor {} failed to encrypt stream ID: {}", own, streamID.error());
    return;
  }
  // Sealing the identifier under the new secret also lets the requester confirm that both sides
  // derived the same key. It must happen before the secret is moved into the stream below.
  auto sealedID = crypto::encrypt(crypto::byteSpan(*streamID), encapsulation->sharedSecret.bytes());
  if (!sealedID) {
    log::error("Anchor {} failed to encrypt stream ID: {}", own, sealedID.error());
    return;
  }
  StreamResponse response;
  response.set_signature(signature_);
  response.set_cipher(encapsulation->ciphertext.data(), encapsulation->ciphertext.size());
  response.set_encrypted_stream_id(sealedID->data(), sealedID->size());
  std::string encoded;
  // Encoded before the stream is added, so a failure here leaves no table entry and no slot taken.
  if (!response.SerializeToString(&encoded)) {
    log::error("Anchor {} failed to marshal stream response: {}", own, "failed to encode message body");
    return;
  }
  // Registered before the reply is sent: the requester may send its first packet as soon as it has
  // the identifier, and the table must know it by then.
  auto stream = addIngressStream(*streamID, ip, requester, std::move(encapsulation->sharedSecret));
  if (!stream) {
    // Errc::forbidden marks a requester over its limit. Such refusals can come with every request,
    // so ingressLimits_ decides which are logged; other errors are logged each time.
    if (stream.error().code() == Errc::forbidden) {
      if (ingressLimits_.refusalWorthLogging()) {
        log::warn("Anchor {} refused stream requests: {}", own, stream.error());
      }
    } else {
      log::error("Anchor {} failed to create ingress stream: {}", own, stream.error());
    }
    return;
  }
  // A stream whose reply could not be sent is not removed here; its timer retires it and frees the
  // slot.
  if (auto s = ReplyMsg(request, STREAM_RESPONSE, encoded); !s) {
    log::error("Anchor {} failed to send stream response: {}", own, s.error());
    return;
  }
  log::debug("Anchor {} sent stream response for {}", own, ip);
}

Result<std::shared_ptr<IngressStream>> Anchor::addIngressStream(const std::string& streamID, const std::string& ip,
                                                                const std::string& peerSignature,
                                                                StreamKey sharedKey) {
  if (!timers_) return Error("anchor is not started");
  // Each successful acquire needs one release: below if the stream cannot be made, otherwise from
  // IngressStream::expire(). The check of timers_ comes first so that it has no slot to return.
  if (!ingressLimits_.acquire(peerSignature)) {
    return Error("too many ingress streams", Errc::forbidden);
  }
  auto stream = IngressStream::create(weak_from_this(), streamID, ip, peerSignature, std::move(sharedKey), *timers_,
                                      4 * cacheTime_);
  if (!stream) {
    ingressLimits_.release(peerSignature);
    return stream;
  }
  ingressStreams_.insertOrAssign(streamID, *stream);
  if (Metrics_) Metrics_->ingressStreamTableSize.inc();
  log::debug("Anchor {} created ingress stream to {}, streamID: {}", name(), ip, streamID);
  return stream;
}

void Anchor::forgetStreamsOf(const std::string& peerSignature) {
  // triggerTimeout() erases the stream from the very table being walked, on this thread, so
  // forEach must allow its callback to do that.
  egressStreams_.forEach([&](const std::string&, const std::shared_ptr<EgressStream>& stream) {
    if (stream->peerSignature() == peerSignature) stream->triggerTimeout();
  });
  ingressStreams_.forEach([&](const std::string&, const std::shared_ptr<IngressStream>& stream) {
    if (stream->peerSignature() == peerSignature) stream->triggerTimeout();
  });
}

// --- Ending a stream from the far side ---

Status Anchor::StreamUpdate(const std::string& peerSignature, const std::string& id) {
  log::debug("Anchor {} is sending stream update to {}, terminating stream {}", name(), peerSignature, id);
  // The namespace is needed because inside Anchor the plain name StreamUpdate means this method,
  // not the message.
  tolvar::StreamUpdate update;
  update.set_stream_id(id);
  return SendMsg(peerSignature, STREAM_UPDATE, update.SerializeAsString());
}

// The table is keyed by destination address, while the far side knows just the identifier, so the
// streams are searched one by one. Ending the match makes the next packet to that address miss in
// Stream() and agree a new key. An unknown identifier is logged at debug level only, since the
// stream may have expired here already.
void Anchor::handleStreamUpdate(std::string_view body) {
  tolvar::StreamUpdate update;
  if (auto s = wire::decodeBody(body, update); !s) {
    log::error("Anchor {} failed to unmarshal stream update: {}", name(), s.error());
    return;
  }
  auto match = egressStreams_.findFirst(
      [&](const std::string&, const std::shared_ptr<EgressStream>& stream) { return stream->streamID() == update.stream_id(); });
  if (!match) {
    log::debug("Anchor {} received stream update for unknown stream: {}", name(), update.stream_id());
    return;
  }
  match->second->triggerTimeout();
}

}  // namespace tolvar::anchor
