#pragma once

// The client tunnel (`skiv`): a TUN adapter "tolvar" and a client-role
// anchor, joined by two pumps. Outbound packets the machine routes into the
// adapter go onto the anchor's outbound queue; packets the anchor receives
// for this machine are written into the adapter. The adapter gets the
// anchor's leased overlay address.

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

namespace tolvar::daemon {

struct ClientTunnelOptions {
  anchor::AnchorOptions anchor{};
  // Makes the adapter (empty: the platform's TUN device named "tolvar").
  std::function<Result<std::unique_ptr<tun::TunDevice>>()> makeDevice;
};

class skiv final : public Skiv {
 public:
  explicit skiv(ClientTunnelOptions options = {});
  ~skiv() override;

  Status Start(const SkivStartParams& params, std::stop_token cancel) override;
  Status Stop() override;
  bool Ended() const override;

  // For tests and diagnostics: null until the start made them.
  std::shared_ptr<anchor::Anchor> anchor() const { return anchor_; }
  tun::TunDevice* device() const { return device_.get(); }

 private:
  ClientTunnelOptions options_;
  std::shared_ptr<anchor::Anchor> anchor_;
  std::unique_ptr<tun::TunDevice> device_;
  // Windows: the anchor's own servers' host routes, removed by the stop.
  std::vector<std::string> pinned_;
  runtime::CancelSource ctx_;
  std::thread ingressThread_;
  std::thread egressThread_;
};

}  // namespace tolvar::daemon
