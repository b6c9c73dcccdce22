#include "tolvar-daemon/daemon/skiv.h"

namespace tolvar::daemon {
namespace {

// Stands in the tunnel slot where the daemon runs without a tunnel: it
// refuses to start with a clear text, so the GUI shows why nothing connects.
class UnavailableSkiv final : public Skiv {
 public:
  Status Start(const SkivStartParams&, std::stop_token) override {
    return Error("client tunnel is not available in this daemon");
  }
  Status Stop() override { return success(); }
  bool Ended() const override { return false; }
};

}  // namespace

std::unique_ptr<Skiv> NewUnavailableSkiv() { return std::make_unique<UnavailableSkiv>(); }

}  // namespace tolvar::daemon
