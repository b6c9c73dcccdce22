#pragma once

// The daemon's settings: a small file of `key = value` lines (# starts a
// comment), read at start, and flags of the same names that override it
// (`--api-urls URL,...` for `api_urls = URL,...`). Every key is a row of
// kSettingKeys; adding one is adding a row and a field.
//
// The file decides who may command a process that holds CAP_NET_ADMIN and
// where it sends the machine's traffic, so it must belong to the
// administrator: a file (or its folder) that another user could write is
// refused.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::daemon {

// How the daemon's own traffic stays out of a full tunnel: a cgroup whose
// sockets the kernel marks (needs root), or routing rules on the uid of the
// user it runs as (a service user of its own, with CAP_NET_ADMIN only).
enum class OwnTrafficMode { cgroup, serviceUser };

struct DaemonSettings {
  std::vector<std::string> allowUsers;   // allow_users: user names served besides root and the daemon's own
  std::vector<std::string> allowGroups;  // allow_groups: groups whose members are served
  std::optional<std::vector<std::string>> apiUrls;  // api_urls: trusted API servers; unset: the build's
  std::optional<bool> development;                  // development: also loopback and the development stack
  OwnTrafficMode ownTraffic = OwnTrafficMode::cgroup;  // own_traffic: cgroup or service-user
};

struct SettingKey {
  std::string_view name;  // as in the file; the flag is "--" with dashes for underscores
  std::string_view help;
  bool flagTakesValue;    // false: the bare flag means "true"
  Status (*apply)(DaemonSettings& settings, std::string_view value);
};

std::span<const SettingKey> settingKeys();
const SettingKey* findSettingKey(std::string_view name);

// Applies the lines of a settings file. `origin` names it in errors:
// "/etc/tolvar/daemon.conf:3: unknown setting \"allow_user\"".
Status parseSettings(std::string_view text, std::string_view origin, DaemonSettings& settings);

// Where this platform keeps the file: /etc/tolvar/daemon.conf; on Windows
// daemon.conf beside the program when it is there, else
// %ProgramData%\Tolvar\daemon.conf.
std::string defaultSettingsPath();

// Reads the file at `path` into `settings`; a missing file leaves them as
// they are. Refused with a clear error: a file or folder not owned by
// `owner` (root; on Windows the administrators) or writable by others.
struct SettingsFileRules {
  std::optional<unsigned> ownerUid;  // POSIX: the owner required; unset: root
};
Status readSettingsFile(const std::string& path, DaemonSettings& settings, const SettingsFileRules& rules = {});

}  // namespace tolvar::daemon
