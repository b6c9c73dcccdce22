#pragma once

// Seeding the devserver's store from a small JSON file (format in
// devstack/README.md). Seeding is idempotent: users, domains, portals and
// local networks are matched by name, tokens by their hash.

#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::devstack {

class Store;

Status applySeed(Store& store, std::string_view seedJson);

}  // namespace tolvar::devstack
