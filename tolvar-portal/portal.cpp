#include "tolvar-portal/portal.h"

#include "tolvar-portal/portal_network.h"
#include "tolvar/log/logger.h"
#include "tolvar/net/netip.h"
#include "tolvar/tun/commands.h"
#include "tolvar/tun/interface_address.h"
#include "tolvar/tunnel/anchor_pumps.h"
#include "tolvar/tunnel/leased_address.h"

namespace tolvar::portal {

Portal::Portal(anchor::AnchorOptions options, tunnel::ReconnectBackoff reconnect)
    : options_(std::move(options)), reconnect_(std::move(reconnect)) {}

Portal::~Portal() { Stop(); }

Status Portal::Start(const PortalParams& params, std::stop_token cancel) {
  params_ = params;
  auto device = tun::createTunDevice(params.device, tun::kMtu);
  if (!device) return std::move(device).error();
  device_ = std::move(*device);

  tunnel::AnchorKeeper::Hooks hooks;
  hooks.newAnchor = [this] { return anchor::Anchor::NewAnchor(true, params_.isPublic, options_); };
  hooks.onEnded = [this] { endPumps(); };
  hooks.onReplaced = [this](const std::shared_ptr<anchor::Anchor>& anchor) { return takeOver(anchor); };
  keeper_ = std::make_unique<tunnel::AnchorKeeper>(
      "Portal", tunnel::AnchorStartParams{params.apiBaseUrl, params.anchorToken, params.name, params.domain, params.region},
      reconnect_, std::move(hooks));
  if (auto started = keeper_->Start(cancel); !started) return started;
  const auto anchor = keeper_->current();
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

  auto forwarding = enableForwarding();
  if (!forwarding) return std::move(forwarding).error();
  previousForwarding_ = *forwarding;

  if (!params.exitInterface.empty()) {
    const std::string overlay = prefix->network.toString();
    if (auto s = masquerade(overlay, params.exitInterface); !s) {
      return s.error().wrap("failed to masquerade the overlay network on " + params.exitInterface + ": ");
    }
    masquerading_ = true;
    log::info("Masquerading {} to public addresses on {}", overlay, params.exitInterface);
  }

  startPumps(anchor);
  keeper_->Keep();
  return success();
}

void Portal::startPumps(const std::shared_ptr<anchor::Anchor>& anchor) {
  ingressThread_ = std::thread([this, anchor] { tunnel::runIngress(*anchor, *device_, "Portal"); });
  egressThread_ = std::thread([this, anchor] { tunnel::runEgress(*anchor, *device_, "Portal"); });
}

void Portal::endPumps() {
  if (ingressThread_.joinable()) ingressThread_.join();
  if (egressThread_.joinable()) {
    device_->interruptRead();
    egressThread_.join();
  }
}

Status Portal::takeOver(const std::shared_ptr<anchor::Anchor>& anchor) {
  auto prefix = tunnel::leasedPrefix(*anchor);
  if (!prefix) return std::move(prefix).error();
  std::string ip = prefix->address.toString();
  if (ip != address_) {
    if (auto s = tun::setAddressAndUp(device_->name(), ip, tun::netmaskText(prefix->network.prefixLength())); !s) {
      return s.error().wrap("failed to configure portal TUN " + device_->name() + ": ");
    }
    log::info("Set portal TUN {} to {}/{}", device_->name(), ip, prefix->network.prefixLength());
    address_ = std::move(ip);
  }
  startPumps(anchor);
  return success();
}

void Portal::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (keeper_) keeper_->Stop();
  if (ingressThread_.joinable()) ingressThread_.join();
  if (masquerading_) stopMasquerade();
  if (previousForwarding_) restoreForwarding(*previousForwarding_);
  if (device_) (void)device_->close();
  if (egressThread_.joinable()) egressThread_.join();
}

}  // namespace tolvar::portal
