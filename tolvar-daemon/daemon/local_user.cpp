/*
 * Decides whether a local user may command the daemon and words the refusal when not. The decision
 * compares ids only; names serve the text alone. Both sides read the same ControlPolicy, so a user
 * or group added there is both served and listed in the refusal.
 */
#include "tolvar-daemon/daemon/local_user.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvar::daemon {
namespace {

// Gives "a", "a and b" or "a, b and c"; an empty list gives an empty text.
std::string names(const std::vector<NamedId>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += i + 1 == entries.size() ? " and " : ", ";
    out += entries[i].name;
  }
  return out;
}

}  // namespace

bool mayControl(const LocalUser& peer, const ControlPolicy& policy) {
  // Must come first: an empty id would otherwise equal a policy entry whose id is also empty.
  if (peer.id.empty()) return false;
  if (peer.administrator || peer.id == policy.daemonUser.id) return true;
  const auto isPeer = [&](const NamedId& user) { return user.id == peer.id; };
  if (std::ranges::any_of(policy.users, isPeer)) return true;
  // One shared group is enough; the order of either list does not matter.
  return std::ranges::any_of(policy.groups, [&](const NamedId& group) {
    return std::ranges::find(peer.groups, group.id) != peer.groups.end();
  });
}

std::string whoMayControl(const ControlPolicy& policy) {
  // These two parts are present under every policy, so the joined text is never empty.
  std::vector<std::string> parts = {policy.administrators,
                                    fmt::format("the daemon's own user {}", policy.daemonUser.name)};
  if (!policy.users.empty()) {
    parts.push_back(fmt::format("the user{} {}", policy.users.size() == 1 ? "" : "s", names(policy.users)));
  }
  if (!policy.groups.empty()) {
    parts.push_back(fmt::format("members of the group{} {}", policy.groups.size() == 1 ? "" : "s",
                                names(policy.groups)));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

std::string refusalText(const LocalUser& peer, const ControlPolicy& policy) {
  return fmt::format(
      "permission denied: user {} may not control this daemon; it takes commands only from {} "
      "(allow_users and allow_groups in {})",
      peer.name, whoMayControl(policy), policy.settingsPath);
}

}  // namespace tolvar::daemon
