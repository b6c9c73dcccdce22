#include "tolvar-daemon/daemon/client_tunnel.h"

#include "tolvar/log/logger.h"
#include "tolvar/net/netip.h"
#include "tolvar/rtc/ice_server.h"
#include "tolvar/tun/commands.h"
#include "tolvar/tun/own_traffic.h"
#include "tolvar/tunnel/anchor_pumps.h"
#include "tolvar/tunnel/leased_address.h"

namespace tolvar::daemon {
namespace {

// The host part of an http(s) URL: "api.example" of "https://api.example:8443/x".
std::string urlHost(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// What the anchor itself connects to after the tunnel is up.
std::vector<std::string> ownHosts(const anchor::Anchor& anchor, const std::string& apiBaseUrl) {
  std::vector<std::string> hosts = {urlHost(apiBaseUrl)};
  if (auto config = anchor.config()) hosts.push_back(config->KelmHost);
  for (const auto& server : anchor.rtcConfiguration().iceServers) {
    if (auto url = rtc::parseIceServerUrl(server.url)) hosts.push_back(url->host);
  }
  std::erase(hosts, std::string());
  return hosts;
}

}  // namespace

skiv::skiv(ClientTunnelOptions options) : options_(std::move(options)) {}

skiv::~skiv() { (void)Stop(); }

Status skiv::Start(const SkivStartParams& params, std::stop_token cancel) {
  // Fail closed: a full tunnel the daemon's own lookups and connections
  // would enter cuts the daemon off from its own servers.
  if (auto marked = tun::ownTrafficIsKeptOut(options_.ownTraffic); !marked) {
    auto refused = marked.error().wrap("refusing a full tunnel: ");
    log::error("{}", refused);
    return refused;
  }
  if (!options_.makeDevice) {
    if (auto s = prepareDriver(); !s) return s;
  }
  auto device = options_.makeDevice ? options_.makeDevice()
                                    : tun::createTunDevice(tun::kAdapterName, tun::kMtu);
  if (!device) return std::move(device).error();
  device_ = std::move(*device);
  pumps_ = std::make_unique<tunnel::PumpPair>(*device_, "Skiv");

  tunnel::AnchorKeeper::Hooks hooks;
  hooks.newAnchor = [this, isPublic = params.isPublic] {
    return anchor::Anchor::NewAnchor(false, isPublic, options_.anchor);
  };
  hooks.onEnded = [this] { pumps_->endForNextAnchor(); };
  hooks.onReplaced = [this](const std::shared_ptr<anchor::Anchor>& anchor) { return takeOver(anchor); };
  hooks.onAttempt = options_.onReconnectAttempt;
  keeper_ = std::make_unique<tunnel::AnchorKeeper>(
      "Skiv",
      tunnel::AnchorStartParams{params.apiBaseUrl, params.anchorToken, params.anchorName, params.domainName,
                                params.region},
      options_.reconnect, std::move(hooks));
  if (auto started = keeper_->Start(cancel); !started) return started;
  const auto anchor = keeper_->current();
  auto prefix = tunnel::leasedPrefix(*anchor);
  if (!prefix) return std::move(prefix).error();
  address_ = prefix->address.toString();
  const int prefixLength = prefix->network.prefixLength();
  // Logged inside; the tunnel runs on without what failed.
  (void)configTUN(device_->name(), address_, tun::netmaskText(prefixLength), prefixLength,
                  ownHosts(*anchor, params.apiBaseUrl), options_.ownTraffic, pinned_);
  pumps_->start(anchor);
  keeper_->Keep();
  return success();
}

Status skiv::takeOver(const std::shared_ptr<anchor::Anchor>& anchor) {
  auto prefix = tunnel::leasedPrefix(*anchor);
  if (!prefix) return std::move(prefix).error();
  std::string address = prefix->address.toString();
  if (address != address_) {
    if (auto s = readdressTUN(device_->name(), address, tun::netmaskText(prefix->network.prefixLength())); !s) {
      return s;
    }
    address_ = std::move(address);
  }
  pumps_->start(anchor);
  return success();
}

std::optional<anchor::AnchorStatus> skiv::status() const {
  auto current = keeper_ ? keeper_->currentIfUp() : nullptr;
  if (!current) return std::nullopt;
  return current->status();
}

std::string skiv::deviceName() const { return device_ ? device_->name() : std::string(); }

Status skiv::Stop() {
  // Once: the daemon stops the tunnel, and its destructor would again.
  if (!ctx_.cancel()) return success();
  // No new anchor after this; the one of the moment stops, which cancels
  // its token: the ingress pump ends now, the egress pump once its read
  // returns (closing the device ends it).
  if (keeper_) keeper_->Stop();
  if (pumps_) pumps_->joinIngress();
  cleanUp(std::string(tun::kAdapterName), pinned_);
  Status closed;
  if (device_) closed = device_->close();
  if (pumps_) pumps_->joinEgress();
  return closed;
}

bool skiv::Ended() const {
  // A tunnel whose anchor ended gets a new one until it is stopped.
  return false;
}

}  // namespace tolvar::daemon
