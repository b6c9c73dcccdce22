#pragma once

// The daemon's own traffic (to the API server, the broker, STUN/TURN, every
// tether's peer, and the DNS lookups for all of them) must never enter the
// full tunnel it carries: the tunnel's rule sends whatever is not marked
// kOwnTrafficMark into the tunnel. Marking sockets one by one misses those a
// library makes behind our back (glibc's resolver does, and without the
// broker's name there is no broker, without the broker no tether, without a
// tether no DNS). So the process moves itself into a cgroup of its own whose
// sockets the kernel marks as they are made (socket_mark_program.h): no
// socket of any thread, library or child can miss it.
//
// A socket keeps the cgroup it was made in, so a program enters first thing
// in main, before any thread or socket exists.
//
// A service run as a user of its own, with CAP_NET_ADMIN and nothing more,
// can neither load the BPF program nor make a cgroup. There a routing rule
// on the service user's uid does the same (OwnTrafficExemption): the kernel
// routes every socket by the uid that owns it, fixed when the socket is
// made, so no socket of that user (the resolver's included) misses it.
//
// On Windows the service's own traffic is kept out by other means: the
// addresses it reaches are pinned to the routes they had before the tunnel
// came, and its tethers bind to the physical interfaces. There, entering
// does nothing and the check always passes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvar/base/result.h"

namespace tolvar::tun {

class OwnTrafficCgroup {
 public:
  // Finds the process's cgroup (v2; where the process sees no cgroup2
  // mount, it mounts the hierarchy in a mount namespace of its own),
  // removes empty leftovers of `program` whose process is gone (one killed
  // hard), makes "<program>.<pid>" under it, moves the whole process in and
  // has the kernel mark its sockets there. Each failure names its step.
  // Needs root.
  static Result<OwnTrafficCgroup> enter(std::string_view program);

  // Leaving moves the process back to the cgroup it came from and removes
  // its own (best effort: a child still inside keeps it).
  ~OwnTrafficCgroup();
  OwnTrafficCgroup(OwnTrafficCgroup&& other) noexcept;
  OwnTrafficCgroup& operator=(OwnTrafficCgroup&&) = delete;
  OwnTrafficCgroup(const OwnTrafficCgroup&) = delete;

  // The cgroup's directory, empty where there is none (Windows).
  const std::string& directory() const { return directory_; }

 private:
  OwnTrafficCgroup(std::string directory, std::string parent)
      : directory_(std::move(directory)), parent_(std::move(parent)) {}

  std::string directory_;
  std::string parent_;
};

// Success when a socket this process makes now carries kOwnTrafficMark
// without being asked.
Status ownTrafficIsMarked();

// How a full tunnel keeps the daemon's own traffic out.
struct OwnTrafficExemption {
  // Unset: the cgroup's mark. Set: every socket of this user, by rules on
  // its uid that the full tunnel adds before its own and removes with them.
  // Never root's: that would exempt every process of the administrator.
  std::optional<uint32_t> serviceUid;

  // The user this process runs as; refused for root.
  static Result<OwnTrafficExemption> ofThisUser();
};

// The one thing that lets a full tunnel start: this process's sockets are
// marked (the cgroup), or it runs as the exempted service user, who is not
// root.
Status ownTrafficIsKeptOut(const OwnTrafficExemption& exemption);

}  // namespace tolvar::tun
