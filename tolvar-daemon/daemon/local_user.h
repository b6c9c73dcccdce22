#pragma once

// Who may command the daemon. The IPC port is a TCP port on 127.0.0.1, so
// every local process can reach it; the daemon learns the user behind each
// connection (peer_user.h) and serves only administrators, its own user and
// the users and groups its settings name.

#include <string>
#include <vector>

namespace tolvar::daemon {

// A local account as the access rule sees it. Ids are texts so that one rule
// serves both platforms: a uid ("1000") on Linux, a SID
// ("S-1-5-21-...-1001") on Windows.
struct LocalUser {
  std::string id{};
  std::string name{};                 // for log lines and refusals; the id when it has none
  std::vector<std::string> groups{};  // ids of the groups the user is a member of
  bool administrator = false;       // root; a member of Administrators or SYSTEM on Windows
};

struct NamedId {
  std::string name;
  std::string id;
};

struct ControlPolicy {
  LocalUser daemonUser;          // the user the daemon runs as
  std::vector<NamedId> users;    // further users it serves
  std::vector<NamedId> groups;   // groups whose members it serves
  std::string administrators;    // how the platform names them: "root", "administrators"
  std::string settingsPath;      // where the users and groups are set, for the refusal's text
};

bool mayControl(const LocalUser& peer, const ControlPolicy& policy);

// "root, the daemon's own user alice, the user bob and members of the group
// tolvar": the refusal tells who may control the daemon instead.
std::string whoMayControl(const ControlPolicy& policy);

// The text of the IPC_NACK that answers a command of `peer` who may not.
std::string refusalText(const LocalUser& peer, const ControlPolicy& policy);

}  // namespace tolvar::daemon
