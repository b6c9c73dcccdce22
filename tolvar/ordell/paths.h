#pragma once

// The Ordell's paths by operation, role (portal or client node) and domain
// kind (public or private).

#include <string_view>

namespace tolvar::ordell {

enum class Operation { GetAnchorConfig, LeaseIP, ReleaseIP, FetchLocalNetworks, Login, Logout, RenewSession };

std::string_view pathFor(Operation operation, bool portal, bool isPublic) noexcept;

}  // namespace tolvar::ordell
