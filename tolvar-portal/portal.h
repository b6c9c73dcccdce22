#pragma once

// A portal: an anchor in the portal role behind a TUN device of its own.
// Packets the mesh delivers to it (for the local networks it exports, or for
// public addresses when it offers exit) go into the device, and the kernel
// routes them on; the answers, routed back into the device by the route for
// the overlay network that the device's address brings, go into the mesh.

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "tolvar-portal/portal_network.h"
#include "tolvar/anchor/anchor.h"
#include "tolvar/base/result.h"
#include "tolvar/tun/tun_device.h"
#include "tolvar/tunnel/anchor_keeper.h"
#include "tolvar/tunnel/anchor_pumps.h"

namespace tolvar::portal {

struct PortalParams {
  std::string apiBaseUrl;
  std::string anchorToken;  // a secret: never logged
  std::string name;
  std::string domain;
  std::string region;
  bool isPublic = true;
  // The TUN device's name (it must contain "tolvar": see tun_device.h).
  std::string device = "tolvar-portal";
  // The uplink that packets to public addresses leave by, masqueraded to its
  // address; empty: no exit, and the portal answers for no public address.
  std::string exitInterface;
};

class Portal {
 public:
  explicit Portal(anchor::AnchorOptions options = {}, tunnel::ReconnectBackoff reconnect = {});
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Brings the portal up; a failed start leaves what it did for Stop.
  Status Start(const PortalParams& params, std::stop_token cancel);
  // Stops the anchor, removes the portal's table and the forwarding it
  // turned on, closes the device. Idempotent.
  void Stop();
  // The anchor of the moment: one that ends by itself (its session expired
  // while the API server was away) is replaced by a new one.
  std::shared_ptr<anchor::Anchor> anchor() const { return keeper_ ? keeper_->current() : nullptr; }
  // The anchor once started, null while one starts (for status readers).
  std::shared_ptr<anchor::Anchor> runningAnchor() const { return keeper_ ? keeper_->currentIfUp() : nullptr; }

 private:
  // Forwarding and the portal's table for the exported networks and exit.
  Status configureHost(const std::string& overlay);
  // What the portal needs of its host now (IPv6 and unroutable networks
  // left out, and logged when `logSkipped`).
  ForwardingPlan forwardingPlan(const std::string& overlay, bool logSkipped) const;
  Status takeOver(const std::shared_ptr<anchor::Anchor>& anchor);

  anchor::AnchorOptions options_;
  tunnel::ReconnectBackoff reconnect_;
  PortalParams params_;
  std::unique_ptr<tunnel::AnchorKeeper> keeper_;
  std::string address_;
  std::unique_ptr<tun::TunDevice> device_;
  // After the device: its threads end before the device goes.
  std::unique_ptr<tunnel::PumpPair> pumps_;
  HostNetwork host_;
  bool stopped_ = false;
  // Follows the exported networks: it alone touches host_ while it runs.
  std::jthread watchThread_;
};

}  // namespace tolvar::portal
