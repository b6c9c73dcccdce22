/*
 * Creates an anchor with its defaults and provides its simple accessors, the read of received
 * packets that does not wait, and the way the anchor ends itself. stopFromWithin runs whatever
 * setStopFunction installed last, and cancels the token when nothing is installed.
 */
#include "tolvar/anchor/anchor.h"

#include <algorithm>

#include "tolvar/runtime/task_pool.h"
#include "tolvar/runtime/timer_service.h"
#include "tolvar/wire/protobuf_logging.h"

namespace tolvar::anchor {

std::shared_ptr<Anchor> Anchor::NewAnchor(bool portal, bool isPublic, AnchorOptions options) {
  // Peers' messages must not reach standard error through protobuf's own lines.
  wire::routeProtobufLogging();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Anchor>(new Anchor(portal, isPublic, options));
}

// config_ starts as an empty record, so the getters below can dereference it before any
// configuration arrives. Without an explicit tetherSetupDeadline the limit is a sum: the timeout
// (5000 ms by default) plus the two rtc deadlines.
Anchor::Anchor(bool portal, bool isPublic, const AnchorOptions& options)
    : config_(ordell::AnchorConfig{}),
      ipLease_(ordell::IPlease{}),
      httpClient_(options.http),
      public_(isPublic),
      portal_(portal),
      timeout_(options.timeout),
      rtcConfig_(options.rtc),
      tetherSetupDeadline_(options.tetherSetupDeadline.value_or(options.timeout + options.rtc.connectivityDeadline +
                                                                options.rtc.handshakeDeadline)),
      cacheTime_(options.cacheTime),
      ingressLimits_(options.ingressLimits),
      inboundQueue_(options.queueCapacity),
      outboundQueue_(options.queueCapacity),
      updateLimiter_(options.updateInterval),
      relayDiscoveries_(options.relayDiscovery),
      options_(options) {}

std::string Anchor::GetName() const { return config_.load()->Name; }
std::string Anchor::GetDomain() const { return config_.load()->Domain; }
std::string Anchor::GetRegion() const { return config_.load()->Region; }
std::string Anchor::GetUID() const { return config_.load()->UserID; }

size_t Anchor::Read(std::span<Packet> bufs, size_t batchSize) {
  // first() needs a count no larger than the span: with 64 slots and a batchSize of 128, 64 are
  // asked for.
  return inboundQueue_.tryPopMany(bufs.first(std::min(bufs.size(), batchSize)));
}

void Anchor::setOrdellEndpoint(std::string apiBaseURL, std::string anchorToken) {
  apiBaseURL_ = std::move(apiBaseURL);
  anchorToken_ = std::move(anchorToken);
}

void Anchor::setStopFunction(std::function<void()> stop) {
  std::lock_guard lock(stopFunctionMutex_);
  stopFunction_ = std::move(stop);
}

void Anchor::stopFromWithin() {
  std::function<void()> stop;
  {
    std::lock_guard lock(stopFunctionMutex_);
    // Copied so that the call runs without the mutex, which is not recursive: a stop function that
    // called setStopFunction would otherwise deadlock.
    stop = stopFunction_;
  }
  if (stop) {
    stop();
  } else {
    ctx_.cancel();
  }
}

}  // namespace tolvar::anchor
