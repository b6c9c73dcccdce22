/*
 * Creates a skiv and returns it as an owned Skiv.
 */
#include "tolvar-daemon/daemon/client_tunnel.h"

namespace tolvar::daemon {

std::unique_ptr<Skiv> NewSkiv() { return std::make_unique<skiv>(); }

}  // namespace tolvar::daemon
