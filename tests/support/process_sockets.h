#pragma once

// Whether a given process itself holds a listening socket on a loopback
// port: readiness of a server that announces nothing, without mistaking
// another process on the same port for it (a connect alone would).

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tolvar::testing {

// TCP sockets in LISTEN or bound UDP sockets (`type` SOCK_STREAM or
// SOCK_DGRAM) on `port` whose descriptors belong to `pid`.
inline bool processListensOn(pid_t pid, uint16_t port, int type) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code ignored;
    const auto target = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  if (inodes.empty()) return false;
  const bool udp = type == SOCK_DGRAM;
  for (const char* table : {udp ? "/net/udp" : "/net/tcp", udp ? "/net/udp6" : "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (!udp && state != "0A") continue;  // TCP_LISTEN
      if (inodes.count(inode) != 0) return true;
    }
  }
  return false;
}

}  // namespace tolvar::testing
