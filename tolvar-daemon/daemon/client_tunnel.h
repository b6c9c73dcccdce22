#pragma once

// The client tunnel (`skiv`): a TUN adapter "tolvar" and a client-role
// anchor, joined by two pumps. Outbound packets the machine routes into the
// adapter go onto the anchor's outbound queue; packets the anchor receives
// for this machine are written into the adapter. The adapter gets the
// anchor's leased overlay address.
//
// The tunnel stays wanted until Stop: when its anchor ends by itself, a new
// one takes over the same adapter and routes (tunnel/anchor_keeper.h), and
// the machine's traffic waits inside the tunnel meanwhile.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tolvar-daemon/daemon/skiv.h"
#include "tolvar-daemon/daemon/tunnel_network.h"
#include "tolvar/anchor/anchor.h"
#include "tolvar/runtime/cancellation.h"
#include "tolvar/tun/tun_device.h"
#include "tolvar/tunnel/anchor_keeper.h"
#include "tolvar/tunnel/anchor_pumps.h"

namespace tolvar::daemon {

struct ClientTunnelOptions {
  anchor::AnchorOptions anchor{};
  // Makes the adapter (empty: the platform's TUN device named "tolvar").
  std::function<Result<std::unique_ptr<tun::TunDevice>>()> makeDevice;
  tunnel::ReconnectBackoff reconnect{};
  // How the daemon's own traffic stays out of the tunnel (default: the
  // cgroup's mark).
  tun::OwnTrafficExemption ownTraffic{};
  // Sees each attempt to replace an anchor that ended (for tests).
  std::function<void(const Status&)> onReconnectAttempt;
};

class skiv final : public Skiv {
 public:
  explicit skiv(ClientTunnelOptions options = {});
  ~skiv() override;

  Status Start(const SkivStartParams& params, std::stop_token cancel) override;
  Status Stop() override;
  bool Ended() const override;
  std::optional<anchor::AnchorStatus> status() const override;
  std::string deviceName() const override;

  // For tests and diagnostics: null until the start made them. The anchor
  // is the one of the moment.
  std::shared_ptr<anchor::Anchor> anchor() const { return keeper_ ? keeper_->current() : nullptr; }
  tun::TunDevice* device() const { return device_.get(); }
  size_t reconnections() const { return keeper_ ? keeper_->replacements() : 0; }

 private:
  // A new anchor in place of one that ended: its address on the adapter,
  // the tunnel's route back if the address changed, the pumps.
  Status takeOver(const std::shared_ptr<anchor::Anchor>& anchor);

  ClientTunnelOptions options_;
  std::unique_ptr<tunnel::AnchorKeeper> keeper_;
  std::unique_ptr<tun::TunDevice> device_;
  // After the device: its threads end before the device goes.
  std::unique_ptr<tunnel::PumpPair> pumps_;
  std::string address_;
  // Windows: the anchor's own servers' host routes, removed by the stop.
  std::vector<std::string> pinned_;
  runtime::CancelSource ctx_;
};

}  // namespace tolvar::daemon
