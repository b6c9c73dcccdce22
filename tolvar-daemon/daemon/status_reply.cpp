/*
 * Copies an anchor's status snapshot into the protobuf messages of the IPC status reply.
 * statusReply fills the outer reply and, where a snapshot exists, lets fillAnchorState write the
 * nested anchor message. Nothing is kept between calls, so a reply depends on the arguments and
 * the build's version alone.
 */
#include "tolvar-daemon/daemon/status_reply.h"

#include "tolvar/base/program_info.h"

namespace tolvar::daemon {
namespace {

int64_t millis(std::chrono::milliseconds d) { return d.count(); }

}  // namespace

// Appends to the repeated fields without clearing them, so `out` must be a fresh message: a second
// call on the same one would list every tether and route twice.
void fillAnchorState(const anchor::AnchorStatus& status, AnchorState& out) {
  out.set_name(status.name);
  out.set_signature(status.signature);
  out.set_overlay_address(status.overlayAddress);
  out.set_domain(status.domain);
  out.set_region(status.region);
  out.set_portal(status.portal);
  out.set_broker_connected(status.brokerConnected);
  out.set_broker_since_unix_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(status.brokerSince.time_since_epoch()).count());
  for (const auto& t : status.tethers) {
    auto* tether = out.add_tethers();
    tether->set_peer_signature(t.peerSignature);
    tether->set_ice_state(t.iceState);
    tether->set_channel_open(t.channelOpen);
    // Without a pair these five fields stay unset, so a missing relayed flag does not mean a
    // direct connection.
    if (t.pair) {
      tether->set_relayed(t.pair->relayed());
      tether->set_local_candidate(t.pair->localAddress);
      tether->set_local_type(t.pair->localType);
      tether->set_remote_candidate(t.pair->remoteAddress);
      tether->set_remote_type(t.pair->remoteType);
    }
    // -1 keeps "no round trip known" apart from a real 0 ms.
    tether->set_rtt_ms(t.roundTrip ? millis(*t.roundTrip) : -1);
    tether->set_bytes_in(t.bytesIn);
    tether->set_bytes_out(t.bytesOut);
    tether->set_frames_in(t.framesIn);
    tether->set_frames_out(t.framesOut);
    tether->set_age_ms(millis(t.age));
    tether->set_since_last_frame_ms(t.sinceLastFrame ? millis(*t.sinceLastFrame) : -1);
  }
  for (const auto& r : status.routes) {
    auto* route = out.add_routes();
    route->set_destination(r.destination);
    route->set_next_hop(r.nextHop);
    route->set_age_ms(millis(r.age));
  }
  for (const auto& s : status.streams) {
    auto* stream = out.add_streams();
    stream->set_address(s.address);
    stream->set_peer_signature(s.peerSignature);
    stream->set_requester(s.requester);
    stream->set_age_ms(millis(s.age));
    stream->set_packets(s.packets);
  }
  for (const auto& e : status.egressers) {
    auto* egresser = out.add_egressers();
    egresser->set_address(e.address);
    egresser->set_queued(e.queued);
    egresser->set_busy(e.busy);
  }
  for (const auto& g : status.gauges) {
    auto* gauge = out.add_gauges();
    gauge->set_name(g.name);
    gauge->set_help(g.help);
    gauge->set_value(g.value);
  }
  for (const auto& d : status.drops) {
    auto* drop = out.add_drops();
    drop->set_reason(d.reason);
    drop->set_count(d.count);
  }
  out.set_dropped_total(status.droppedTotal);
}

IpcStatus statusReply(std::string_view state, const std::optional<anchor::AnchorStatus>& anchor,
                      std::string_view device) {
  IpcStatus reply;
  reply.set_version(std::string(kVersion));
  reply.set_state(std::string(state));
  // Follows the snapshot's presence, not `state`: "connecting" without an anchor still gives
  // false.
  reply.set_tunnel(anchor.has_value());
  reply.set_device(std::string(device));
  // mutable_anchor() creates the nested message, so it is called only when there is something to
  // put in it.
  if (anchor) fillAnchorState(*anchor, *reply.mutable_anchor());
  return reply;
}

}  // namespace tolvar::daemon
