/*
 * Builds, uses and retires the two ends of a stream. A stream leaves create() only with a cipher
 * and a scheduled timer, which is why seal() and open() use the cipher without a null check. The
 * anchor's tables share ownership of the stream, while the stream refers to its anchor weakly, so
 * neither end keeps the anchor alive. The timer, triggerTimeout() and, on the sending end, a key
 * near its limit all lead to expire(), where the exchange on expired_ lets just the first caller
 * through.
 */
#include "tolvar/anchor/stream.h"

#include "tolvar/anchor/anchor.h"
#include "tolvar/log/logger.h"

namespace tolvar::anchor {

// --- Sending end ---

Result<std::shared_ptr<EgressStream>> EgressStream::create(std::weak_ptr<Anchor> anchor, std::string ip,
                                                           std::string peerSignature, std::string streamID,
                                                           StreamKey sharedKey, crypto::NonceBudget keyBudget,
                                                           runtime::TimerService& timers,
                                                           std::chrono::milliseconds lifetime) {
  std::shared_ptr<EgressStream> stream(new EgressStream(std::move(anchor), std::move(ip), std::move(peerSignature),
                                                        std::move(streamID), std::move(sharedKey)));
  // The key was moved into the stream above, so the cipher is made from the stream's copy, not
  // from the parameter.
  auto sealer = crypto::PacketSealer::create(stream->sharedKey(), keyBudget);
  if (!sealer) return std::move(sealer).error();
  stream->sealer_ = std::move(*sealer);
  // The stream owns the timer; a shared pointer in the callback would close a cycle and keep the
  // stream alive until the timer fired.
  stream->timeout_ = timers.schedule(lifetime, [weak = std::weak_ptr<EgressStream>(stream)] {
    if (auto self = weak.lock()) self->expire();
  });
  return stream;
}

EgressStream::EgressStream(std::weak_ptr<Anchor> anchor, std::string ip, std::string peerSignature,
                           std::string streamID, StreamKey sharedKey)
    : anchor_(std::move(anchor)),
      ip_(std::move(ip)),
      peerSignature_(std::move(peerSignature)),
      streamID_(std::move(streamID)),
      sharedKey_(std::move(sharedKey)) {}

EgressStream::~EgressStream() { timeout_.cancel(); }

Status EgressStream::seal(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  auto sealed = sealer_->seal(packet, out);
  if (sealed) packets_.fetch_add(1, std::memory_order_relaxed);
  // Checked after a failed seal as well, so a key that can seal no more also retires the stream.
  // This packet's own result is returned unchanged.
  if (sealer_->needsRekey()) triggerTimeout();
  return sealed;
}

// Starts the lifetime anew but does not clear expired_, so a stream that has expired stays
// expired.
void EgressStream::resetTimeout() { timeout_.restart(); }

void EgressStream::triggerTimeout() {
  timeout_.cancel();
  expire();
}

void EgressStream::expire() {
  if (expired_.exchange(true)) return;
  // Without an anchor there is no table or gauge left to settle.
  auto anchor = anchor_.lock();
  if (!anchor) return;
  // The gauge settles before the entry leaves (as for routes).
  if (anchor->Metrics_) anchor->Metrics_->egressStreamTableSize.dec();
  anchor->egressStreams_.eraseIf(ip_, [this](const auto& stored) { return stored.get() == this; });
  log::debug("Anchor {} degraded egress stream to {}, streamID: {}", anchor->name(), ip_, streamID_);
}

// --- Receiving end ---

Result<std::shared_ptr<IngressStream>> IngressStream::create(std::weak_ptr<Anchor> anchor, std::string id,
                                                             std::string ip, std::string peerSignature,
                                                             StreamKey sharedKey, runtime::TimerService& timers,
                                                             std::chrono::milliseconds lifetime) {
  std::shared_ptr<IngressStream> stream(new IngressStream(std::move(anchor), std::move(id), std::move(ip),
                                                          std::move(peerSignature), std::move(sharedKey)));
  // Parsed before the cipher and the timer are made, so a bad address fails with nothing
  // scheduled.
  auto address = netip::Address::parse(stream->ip_);
  if (!address) return std::move(address).error();
  stream->address_ = *address;
  auto opener = crypto::PacketOpener::create(stream->sharedKey());
  if (!opener) return std::move(opener).error();
  stream->opener_ = std::move(*opener);
  stream->timeout_ = timers.schedule(lifetime, [weak = std::weak_ptr<IngressStream>(stream)] {
    if (auto self = weak.lock()) self->expire();
  });
  return stream;
}

IngressStream::IngressStream(std::weak_ptr<Anchor> anchor, std::string id, std::string ip, std::string peerSignature,
                             StreamKey sharedKey)
    : anchor_(std::move(anchor)),
      id_(std::move(id)),
      ip_(std::move(ip)),
      peerSignature_(std::move(peerSignature)),
      sharedKey_(std::move(sharedKey)) {}

IngressStream::~IngressStream() { timeout_.cancel(); }

Result<size_t> IngressStream::open(std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  auto opened = opener_->open(sealed, out);
  // Only a packet that opened counts; a failed one leaves the stream and its timer as they were.
  if (opened) packets_.fetch_add(1, std::memory_order_relaxed);
  return opened;
}

void IngressStream::resetTimeout() { timeout_.restart(); }

void IngressStream::triggerTimeout() {
  timeout_.cancel();
  expire();
}

void IngressStream::expire() {
  if (expired_.exchange(true)) return;
  auto anchor = anchor_.lock();
  if (!anchor) return;
  if (anchor->Metrics_) anchor->Metrics_->ingressStreamTableSize.dec();
  // Gives back the slot that addIngressStream() acquired for this requester. The expired_ check
  // above matters here: a second release would free a slot that another of its streams still
  // holds.
  anchor->ingressLimits_.release(peerSignature_);
  anchor->ingressStreams_.eraseIf(id_, [this](const auto& stored) { return stored.get() == this; });
  log::debug("Anchor {} degraded ingress stream to {}, streamID: {}", anchor->name(), ip_, id_);
}

}  // namespace tolvar::anchor
