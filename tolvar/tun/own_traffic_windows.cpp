// Windows keeps the service's own traffic out of the tunnel by other means:
// the addresses it reaches are pinned to the routes they had before the
// tunnel came, and its tethers' sockets are bound to the physical
// interfaces. There is no cgroup to enter and nothing to check.

#include "tolvar/tun/own_traffic.h"

namespace tolvar::tun {

Result<OwnTrafficCgroup> OwnTrafficCgroup::enter(std::string_view /*program*/) { return OwnTrafficCgroup({}, {}); }

OwnTrafficCgroup::OwnTrafficCgroup(OwnTrafficCgroup&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), parent_(std::exchange(other.parent_, {})) {}

OwnTrafficCgroup::~OwnTrafficCgroup() = default;

Status ownTrafficIsMarked() { return success(); }

Result<OwnTrafficExemption> OwnTrafficExemption::ofThisUser() { return OwnTrafficExemption{}; }

Status ownTrafficIsKeptOut(const OwnTrafficExemption& /*exemption*/) { return success(); }

}  // namespace tolvar::tun
