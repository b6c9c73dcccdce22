/*
 * Turns a drop reason into a fixed text through one stateless switch, so it can be called from any
 * thread.
 */
#include "tolvar/anchor/drop_counters.h"

namespace tolvar::anchor {

// The views point at string literals, so they outlive every caller. With no default case,
// compilers that check enum switches can warn when a new reason has no text.
std::string_view dropReasonName(DropReason reason) noexcept {
  switch (reason) {
    case DropReason::malformedHeader: return "malformed_header";
    // Not simply the enumerator in snake case: the text adds "_destination".
    case DropReason::unservable: return "unservable_destination";
    case DropReason::egresserBound: return "egresser_bound";
    case DropReason::egresserEnded: return "egresser_ended";
    case DropReason::discoveryBusy: return "discovery_busy";
    case DropReason::noPath: return "no_path";
    case DropReason::sendBufferFull: return "send_buffer_full";
    case DropReason::malformedFrame: return "malformed_frame";
    case DropReason::heldBytesBound: return "held_bytes_bound";
    case DropReason::inboundQueueClosed: return "inbound_queue_closed";
    case DropReason::badStreamId: return "bad_stream_id";
    case DropReason::noIngressStream: return "no_ingress_stream";
    case DropReason::undecryptable: return "undecryptable";
    case DropReason::foreignDestination: return "foreign_destination";
    case DropReason::forgedSource: return "forged_source";
    case DropReason::badRelayDestination: return "bad_relay_destination";
    case DropReason::relayBound: return "relay_bound";
    // The array size, not a reason.
    case DropReason::count: break;
  }
  // Also reached by a value cast from outside the enumerators.
  return "unknown";
}

}  // namespace tolvar::anchor
