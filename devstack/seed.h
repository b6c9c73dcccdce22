#pragma once

// Seeding the devserver's store from a small JSON file (format in
// devstack/README.md). Seeding is idempotent: users, domains, portals and
// local networks are matched by name, tokens by their hash. A seeded
// password replaces the account's current one.

#include <string_view>

#include "devstack/password_hash.h"
#include "tolvar/base/result.h"

namespace tolvar::devstack {

class Store;

// Passwords of seeded users are hashed at `cost`.
Status applySeed(Store& store, std::string_view seedJson, const ScryptCost& cost);

}  // namespace tolvar::devstack
