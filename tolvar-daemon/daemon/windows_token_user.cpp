/*
 * Reduces a token's user and groups to a LocalUser, administrator through LocalSystem or a usable
 * group.
 */
#include "tolvar-daemon/daemon/windows_token_user.h"

namespace tolvar::daemon {

LocalUser windowsTokenUser(std::string userSid, std::string name, const std::vector<TokenGroup>& groups) {
  LocalUser user;
  user.administrator = userSid == kLocalSystemSid;
  for (const TokenGroup& group : groups) {
    const bool usable = (group.attributes & kSeGroupEnabled) != 0 && (group.attributes & kSeGroupUseForDenyOnly) == 0;
    if (!usable) continue;
    user.groups.push_back(group.sid);
    if (group.sid == kAdministratorsSid) user.administrator = true;
  }
  // The SID replaces an empty name, so it is read here before being moved away.
  user.name = name.empty() ? userSid : std::move(name);
  user.id = std::move(userSid);
  return user;
}

}  // namespace tolvar::daemon
