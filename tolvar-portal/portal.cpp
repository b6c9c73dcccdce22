/*
 * Ties an anchor to a TUN device and to the host's forwarding, and takes all of it down again.
 * Start works in a fixed order: device, pumps, anchor, device address, host rules, and only then
 * packets. After that the keeper's hooks switch the pumps and, if needed, the device address to
 * each replacement anchor, while a watch thread compares the exported networks every second and
 * updates the host. Stop ends that thread before it touches the host's settings, so host_ has one
 * user at a time and needs no lock.
 */
#include "tolvar-portal/portal.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tolvar/log/logger.h"
#include "tolvar/net/netip.h"
#include "tolvar/tun/commands.h"
#include "tolvar/tun/interface_address.h"
#include "tolvar/tunnel/anchor_pumps.h"
#include "tolvar/tunnel/leased_address.h"

namespace tolvar::portal {
namespace {

void logPlan(const ForwardingPlan& plan) {
  log::info("Portal forwards from {} to {}{}", plan.device,
            plan.exported.empty() ? std::string("no exported network") : fmt::format("{}", fmt::join(plan.exported, ", ")),
            plan.exit.empty() ? std::string() : ", and to public addresses by " + plan.exit);
}

// The anchor's local networks as texts, sorted: what the table follows.
std::vector<std::string> networkTexts(const std::shared_ptr<anchor::Anchor>& anchor) {
  std::vector<std::string> texts;
  if (!anchor) return texts;
  anchor->localNetworks().forEach(
      [&](const std::string&, const netip::Network& network) { texts.push_back(network.toString()); });
  // Sorting makes two lists with the same networks equal whatever order they were visited in, so
  // the watch thread sees a change only when the networks differ.
  std::sort(texts.begin(), texts.end());
  return texts;
}

}  // namespace

Portal::Portal(anchor::AnchorOptions options, tunnel::ReconnectBackoff reconnect)
    : options_(std::move(options)), reconnect_(std::move(reconnect)) {}

Portal::~Portal() { Stop(); }

// Meant for one use per object: Stop works once and nothing resets stopped_. On an early return
// the members not yet made stay null, which Stop checks for.
Status Portal::Start(const PortalParams& params, std::stop_token cancel) {
  params_ = params;
  auto device = tun::createTunDevice(params.device, tun::kMtu);
  if (!device) return std::move(device).error();
  device_ = std::move(*device);
  pumps_ = std::make_unique<tunnel::PumpPair>(*device_, "Portal");

  // Only a portal with an exit answers for public addresses.
  options_.offersExit = !params.exitInterface.empty();
  tunnel::AnchorKeeper::Hooks hooks;
  // Reads options_ and params_ at each call, so replacement anchors get the same settings as the
  // first. Both must be set before the keeper starts.
  hooks.newAnchor = [this] { return anchor::Anchor::NewAnchor(true, params_.isPublic, options_); };
  hooks.onEnded = [this] { pumps_->endForNextAnchor(); };
  hooks.onReplaced = [this](const std::shared_ptr<anchor::Anchor>& anchor) { return takeOver(anchor); };
  keeper_ = std::make_unique<tunnel::AnchorKeeper>(
      "Portal", tunnel::AnchorStartParams{params.apiBaseUrl, params.anchorToken, params.name, params.domain, params.region},
      reconnect_, std::move(hooks));
  if (auto started = keeper_->Start(cancel); !started) return started;
  const auto anchor = keeper_->current();
  // The address is leased by the anchor, so the device can be configured only after the keeper's
  // start has succeeded.
  auto prefix = tunnel::leasedPrefix(*anchor);
  if (!prefix) return std::move(prefix).error();
  const std::string ip = prefix->address.toString();
  address_ = ip;
  // The device's address brings the route for the whole overlay network:
  // the local networks' answers to the mesh's anchors go back through it.
  if (auto s = tun::setAddressAndUp(device_->name(), ip, tun::netmaskText(prefix->network.prefixLength())); !s) {
    return s.error().wrap("failed to configure portal TUN " + device_->name() + ": ");
  }
  log::info("Set portal TUN {} to {}/{}", device_->name(), ip, prefix->network.prefixLength());

  if (auto s = configureHost(prefix->network.toString()); !s) return s;

  // The pumps start after configureHost, so the table already filters when the first packet from
  // the mesh enters the device. Keep follows once the pumps and address_ hold what takeOver relies
  // on.
  pumps_->start(anchor);
  keeper_->Keep();
  return success();
}

Status Portal::takeOver(const std::shared_ptr<anchor::Anchor>& anchor) {
  auto prefix = tunnel::leasedPrefix(*anchor);
  if (!prefix) return std::move(prefix).error();
  std::string ip = prefix->address.toString();
  // A replacement with the same address leaves the device as it is. address_ changes only after
  // the device took the new address, so a failed attempt is not mistaken for a finished one.
  if (ip != address_) {
    if (auto s = tun::setAddressAndUp(device_->name(), ip, tun::netmaskText(prefix->network.prefixLength())); !s) {
      return s.error().wrap("failed to configure portal TUN " + device_->name() + ": ");
    }
    log::info("Set portal TUN {} to {}/{}", device_->name(), ip, prefix->network.prefixLength());
    address_ = std::move(ip);
  }
  pumps_->start(anchor);
  return success();
}

ForwardingPlan Portal::forwardingPlan(const std::string& overlay, bool logSkipped) const {
  ForwardingPlan plan;
  plan.device = device_->name();
  plan.overlay = overlay;
  plan.exit = params_.exitInterface;
  const auto addInterface = [&](const std::string& interface) {
    // A network routed through one of these is still listed as exported; it just adds no interface
    // to turn forwarding on for. Two networks behind eth1 likewise add eth1 once.
    if (interface == plan.device || interface == "lo") return;
    if (std::find(plan.interfaces.begin(), plan.interfaces.end(), interface) == plan.interfaces.end()) {
      plan.interfaces.push_back(interface);
    }
  };
  // Added before the anchor is looked at, so a plan made without an anchor still carries the exit.
  if (!plan.exit.empty()) addInterface(plan.exit);
  // The anchor of the moment: one that replaces an ended anchor has the
  // same exported networks unless their owner changed them meanwhile.
  const auto current = anchor();
  if (!current) return plan;
  current->localNetworks().forEach([&](const std::string&, const netip::Network& network) {
    if (!network.address().isV4()) {
      if (logSkipped) log::warn("Portal forwards no IPv6: {} is not reachable through it", network.toString());
      return;
    }
    auto interface = routeInterface(network.address().toString());
    if (!interface) {
      if (logSkipped) log::warn("Portal finds no route to {}: {}", network.toString(), interface.error());
      return;
    }
    const std::string text = network.toString();
    if (std::find(plan.exported.begin(), plan.exported.end(), text) == plan.exported.end()) {
      plan.exported.push_back(text);
    }
    addInterface(*interface);
  });
  std::sort(plan.exported.begin(), plan.exported.end());
  return plan;
}

Status Portal::configureHost(const std::string& overlay) {
  auto plan = forwardingPlan(overlay, true);
  if (auto s = host_.apply(plan); !s) return s.error().wrap("failed to set up forwarding for the portal: ");
  logPlan(plan);
  // The owner may add or remove exported networks while the portal runs:
  // the table follows (looking every second costs a map's snapshot).
  watchThread_ = std::jthread([this, overlay, seen = networkTexts(anchor())](std::stop_token stop) mutable {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (true) {
      // Returns after a second or as soon as a stop is requested, so Stop does not have to sit out
      // the interval.
      wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (stop.stop_requested()) return;
      const auto current = anchor();
      if (!current) continue;  // between an ended anchor and its replacement
      auto now = networkTexts(current);
      if (now == seen) continue;
      auto plan = forwardingPlan(overlay, true);
      // On failure `seen` keeps the old list, so the next round finds the same difference and
      // tries again.
      if (auto s = host_.update(plan); !s) {
        log::error("Failed to follow the exported networks: {}", s.error());
        continue;
      }
      seen = std::move(now);
      logPlan(plan);
    }
  });
  return success();
}

// The order matters: the watch thread uses both keeper_ and host_, so it is joined before either
// is stopped or restored. stopped_ is a plain bool, so two threads must not call this at the same
// time.
void Portal::Stop() {
  if (stopped_) return;
  stopped_ = true;
  watchThread_ = {};  // asks it to stop and joins it
  if (keeper_) keeper_->Stop();
  if (pumps_) pumps_->joinIngress();
  host_.restore();
  if (device_) (void)device_->close();
  if (pumps_) pumps_->joinEgress();
}

}  // namespace tolvar::portal
