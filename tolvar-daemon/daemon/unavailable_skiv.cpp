#include "tolvar-daemon/daemon/skiv.h"

namespace tolvar::daemon {
namespace {

// Stands in the tunnel slot until this build carries the tunnel runtime: it
// refuses to start with a clear text, so the GUI shows why nothing connects.
class UnavailableSkiv final : public Skiv {
 public:
  Status Start(const SkivStartParams&, std::stop_token) override {
    return Error("client tunnel is not available in this build of the daemon");
  }
  Status Stop() override { return success(); }
  bool Ended() const override { return false; }
};

}  // namespace

#if defined(_WIN32)
// The Wintun adapter is not part of this build yet.
std::unique_ptr<Skiv> NewSkiv() { return std::make_unique<UnavailableSkiv>(); }
#endif

}  // namespace tolvar::daemon
