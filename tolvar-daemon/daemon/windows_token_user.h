#pragma once

// How a Windows access token becomes a LocalUser: kept apart from the Win32
// calls so that the rule is tested on every platform.

#include <cstdint>
#include <string>
#include <vector>

#include "tolvar-daemon/daemon/local_user.h"

namespace tolvar::daemon {

struct TokenGroup {
  std::string sid;      // "S-1-5-32-544"
  uint32_t attributes;  // SE_GROUP_* bits of TOKEN_GROUPS
};

inline constexpr uint32_t kSeGroupEnabled = 0x00000004;
inline constexpr uint32_t kSeGroupUseForDenyOnly = 0x00000010;
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";
inline constexpr const char* kLocalSystemSid = "S-1-5-18";

// Only groups the token may use count: under UAC an administrator's ordinary
// processes carry Administrators as deny-only, and are not administrators
// until elevated.
LocalUser windowsTokenUser(std::string userSid, std::string name, const std::vector<TokenGroup>& groups);

}  // namespace tolvar::daemon
