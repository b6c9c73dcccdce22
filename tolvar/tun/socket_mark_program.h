#pragma once

// A socket-creation program for a cgroup: every IPv4 and IPv6 socket made by
// a process of the cgroup (any thread, any library, any child) carries
// `mark` from its first moment, so the routing decision of its first packet
// already sees it. Four instructions, loaded with the bpf() system call
// alone: no compiler, no libbpf, no object file to ship.

#include <cstdint>
#include <string>

#include "tolvar/base/result.h"

namespace tolvar::tun {

// Loads the program and attaches it to the cgroup whose directory is
// `cgroupDirectory`, beside whatever else is attached there (systemd's own
// programs, say). The attachment lives as long as the cgroup. Needs
// CAP_BPF and CAP_NET_ADMIN (root).
Status attachSocketMarkProgram(const std::string& cgroupDirectory, uint32_t mark);

}  // namespace tolvar::tun
