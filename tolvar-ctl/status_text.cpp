/*
 * Formats the daemon's status for people and for scripts. statusText builds the page from the top
 * down: tunnel, anchor, then a block per tether, then routes, streams and egressers where there
 * are some. Throughput needs two statuses: sampleOf keeps the byte counters of one, and statusText
 * compares them with the next, matching tethers by peer signature. statusJson skips this layout
 * and prints the message itself.
 */
#include "tolvar-ctl/status_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <array>

namespace tolvar::ctl {
namespace {

using std::chrono::milliseconds;

// The time arrives as Unix milliseconds and is cut to whole seconds before printing: 1500 ms shows
// as second 1.
std::string brokerLine(const AnchorState& anchor) {
  const auto since = std::chrono::system_clock::time_point(milliseconds(anchor.broker_since_unix_ms()));
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(since);
  return fmt::format("{} since {:%Y-%m-%d %H:%M:%S} UTC", anchor.broker_connected() ? "connected" : "disconnected",
                     seconds);
}

// An empty local candidate marks a tether without a chosen path; the other fields are not looked
// at then.
std::string pathLine(const TetherState& tether) {
  if (tether.local_candidate().empty()) return "not selected yet";
  return fmt::format("{}, {} ({}) -> {} ({})", tether.relayed() ? "relayed" : "direct", tether.local_candidate(),
                     tether.local_type(), tether.remote_candidate(), tether.remote_type());
}

// The total first, then the reasons that occurred. A total of 5 with counts 3, 0 and 2 for reasons
// a, b and c gives "5 (a 3, c 2)". The total is the daemon's own figure, not a sum made here.
std::string dropsLine(const AnchorState& anchor) {
  std::string text = fmt::format("{}", anchor.dropped_total());
  std::string reasons;
  for (const auto& drop : anchor.drops()) {
    if (drop.count() == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += fmt::format("{} {}", drop.reason(), drop.count());
  }
  if (!reasons.empty()) text += " (" + reasons + ")";
  return text;
}

// Appends one peer's block to out. The throughput line appears only when the earlier sample knows
// this peer, so a peer that has just joined gets it one refresh later.
void appendTether(std::string& out, const TetherState& tether, const std::optional<TrafficSample>& previous,
                  std::chrono::steady_clock::time_point now) {
  out += fmt::format("\npeer: {}\n", tether.peer_signature());
  if (!tether.peer_name().empty()) out += fmt::format("  name: {}\n", tether.peer_name());
  out += fmt::format("  state: {}, channel {}\n", tether.ice_state(), tether.channel_open() ? "open" : "not open");
  out += fmt::format("  path: {}\n", pathLine(tether));
  // A negative value means no measurement; 0 ms is a real one.
  out += fmt::format("  round trip: {}\n", tether.rtt_ms() >= 0 ? fmt::format("{} ms", tether.rtt_ms()) : "not measured yet");
  out += fmt::format("  transfer: {} received, {} sent ({} / {} frames)\n", humanBytes(double(tether.bytes_in())),
                     humanBytes(double(tether.bytes_out())), tether.frames_in(), tether.frames_out());
  if (previous) {
    auto found = previous->bytesByPeer.find(tether.peer_signature());
    const double seconds = std::chrono::duration<double>(now - previous->at).count();
    // Equal times would divide by zero, so the line is left out then.
    if (found != previous->bytesByPeer.end() && seconds > 0) {
      // The counters are unsigned, and one that restarted would wrap to a huge difference. Taking
      // the smaller value first makes it 0: 5000 before and 200 now gives 200 - 200. Normally,
      // 1000 before and 5096 now over 2 seconds gives 2048, shown as 2.00 KiB/s.
      const double in = double(tether.bytes_in() - std::min(tether.bytes_in(), found->second.first)) / seconds;
      const double out_ = double(tether.bytes_out() - std::min(tether.bytes_out(), found->second.second)) / seconds;
      out += fmt::format("  throughput: {}/s in, {}/s out\n", humanBytes(in), humanBytes(out_));
    }
  }
  out += fmt::format("  latest frame: {}\n", tether.since_last_frame_ms() >= 0
                                                 ? humanDuration(milliseconds(tether.since_last_frame_ms())) + " ago"
                                                 : "none yet");
  out += fmt::format("  age: {}\n", humanDuration(milliseconds(tether.age_ms())));
}

}  // namespace

// Divides by 1024 until the number fits its unit: 1536 becomes "1.50 KiB". TiB is the last unit,
// so larger amounts just grow there. Takes a double because rates are fractions too.
std::string humanBytes(double bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < kUnits.size()) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.2f} {}", bytes, kUnits[unit]);
}

// Shows at most two units and drops the remainder: 7,545,000 ms is 7545 s, printed as "2 h 5 min"
// without its 45 seconds. Negative durations count as 0.
std::string humanDuration(milliseconds duration) {
  const int64_t ms = std::max<int64_t>(0, duration.count());
  if (ms < 1000) return fmt::format("{} ms", ms);
  const int64_t s = ms / 1000;
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

// A status without an anchor yields an empty sample, because protobuf then returns a default
// message with no tethers. If a signature occurred twice, the later tether would win.
TrafficSample sampleOf(const IpcStatus& status, std::chrono::steady_clock::time_point at) {
  TrafficSample sample{.at = at, .bytesByPeer = {}};
  for (const auto& tether : status.anchor().tethers()) {
    sample.bytesByPeer[tether.peer_signature()] = {tether.bytes_in(), tether.bytes_out()};
  }
  return sample;
}

std::string statusText(const IpcStatus& status, const std::optional<TrafficSample>& previous,
                       std::chrono::steady_clock::time_point now) {
  std::string out;
  const std::string device = status.device().empty() ? "tolvar" : status.device();
  out += fmt::format("tunnel: {} ({})\n", device, status.state());
  // Without an anchor there is nothing below the tunnel line to show except the version, so the
  // page ends here.
  if (!status.has_anchor()) {
    out += fmt::format("  daemon version: {}\n", status.version());
    return out;
  }
  const AnchorState& anchor = status.anchor();
  out += fmt::format("  anchor: {} ({})\n", anchor.name(), anchor.signature());
  out += fmt::format("  overlay address: {}\n", anchor.overlay_address().empty() ? "none yet" : anchor.overlay_address());
  out += fmt::format("  domain: {}, region {}\n", anchor.domain(), anchor.region());
  out += fmt::format("  role: {}\n", anchor.portal() ? "portal" : "client");
  out += fmt::format("  broker: {}\n", brokerLine(anchor));
  out += fmt::format("  dropped packets: {}\n", dropsLine(anchor));
  out += fmt::format("  daemon version: {}\n", status.version());
  for (const auto& tether : anchor.tethers()) appendTether(out, tether, previous, now);
  // Empty lists get no heading; the same holds for streams and egressers.
  if (anchor.routes_size() > 0) {
    out += "\nroutes:\n";
    for (const auto& route : anchor.routes()) {
      out += fmt::format("  {} via {} (age {})\n", route.destination(), route.next_hop(),
                         humanDuration(milliseconds(route.age_ms())));
    }
  }
  if (anchor.streams_size() > 0) {
    out += "\nstreams:\n";
    for (const auto& stream : anchor.streams()) {
      out += fmt::format("  {} {} {}, {} packets (age {})\n", stream.address(), stream.requester() ? "to" : "from",
                         stream.peer_signature(), stream.packets(), humanDuration(milliseconds(stream.age_ms())));
    }
  }
  if (anchor.egressers_size() > 0) {
    out += "\negressers:\n";
    for (const auto& egresser : anchor.egressers()) {
      out += fmt::format("  {}: {} queued{}\n", egresser.address(), egresser.queued(), egresser.busy() ? ", busy" : "");
    }
  }
  return out;
}

std::string statusJson(const IpcStatus& status) {
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps the names of the .proto file instead of protobuf's lowerCamelCase, so renaming a field
  // there changes what scripts read.
  options.preserve_proto_field_names = true;
  // Fields at zero, false or empty are printed too; by default protobuf leaves them out, and
  // scripts would have to cope with absent keys.
  options.always_print_primitive_fields = true;
  options.add_whitespace = true;
  // A failed conversion still prints a valid, empty JSON object.
  if (!google::protobuf::util::MessageToJsonString(status, &json, options).ok()) return "{}\n";
  return json;
}

}  // namespace tolvar::ctl
