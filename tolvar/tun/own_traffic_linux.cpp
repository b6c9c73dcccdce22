// Where the process's cgroup is, a cgroup of its own beneath it, and the
// way in and out. The program that marks the sockets is attached before the
// process moves in, so it is never inside without its sockets being marked.

#include "tolvar/tun/own_traffic.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tolvar/tun/full_tunnel.h"
#include "tolvar/tun/socket_mark.h"
#include "tolvar/tun/socket_mark_program.h"

namespace tolvar::tun {
namespace {

Error systemError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }

// mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescaped(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      auto [end, error] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (error == std::errc() && end == field.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

constexpr const char* kPrivateMountPoint = "/sys/fs/cgroup";

struct Cgroup2Mount {
  std::string root;        // the part of the hierarchy mounted there
  std::string mountPoint;
};

// The cgroup2 line of /proc/self/mountinfo: "36 25 0:30 / /sys/fs/cgroup
// rw,... - cgroup2 cgroup2 rw" (fields 4 and 5, the type after " - ").
Result<Cgroup2Mount> findCgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return systemError("find the cgroup2 mount: /proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, mountPoint;
    if (fields >> id >> parent >> device >> root >> mountPoint) {
      return Cgroup2Mount{unescaped(root), unescaped(mountPoint)};
    }
  }
  return Error("find the cgroup2 mount: none in /proc/self/mountinfo");
}

// `ip netns exec` gives the program a fresh /sys without the cgroup mounts
// under it. The hierarchy is still there, only not seen: the process mounts
// it again in a mount namespace of its own (a slave of the one it came from,
// so nothing of it reaches anyone else). Needs a single-threaded process,
// as it is at the start of main.
Result<Cgroup2Mount> mountCgroup2Privately() {
  if (::unshare(CLONE_NEWNS) != 0) return systemError("mount the cgroup2 hierarchy: unshare the mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
    return systemError("mount the cgroup2 hierarchy: make / a slave mount");
  }
  if (::mount("cgroup2", kPrivateMountPoint, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return systemError(fmt::format("mount the cgroup2 hierarchy on {}", kPrivateMountPoint));
  }
  return Cgroup2Mount{"/", kPrivateMountPoint};
}

// The "0::<path>" line of /proc/self/cgroup: the process's place in the
// cgroup2 hierarchy.
Result<std::string> findOwnCgroup() {
  std::ifstream in("/proc/self/cgroup");
  if (!in) return systemError("find the process's cgroup: /proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return Error("find the process's cgroup: no cgroup2 line in /proc/self/cgroup");
}

Result<std::string> currentCgroupDirectory() {
  auto mount = findCgroup2Mount();
  if (!mount) mount = mountCgroup2Privately();
  if (!mount) return std::move(mount).error();
  auto path = findOwnCgroup();
  if (!path) return std::move(path).error();
  std::string relative = *path;
  if (mount->root != "/") {
    if (!relative.starts_with(mount->root)) {
      return errorf("find the process's cgroup: {} is outside the cgroup2 mount of {}", relative, mount->root);
    }
    relative.erase(0, mount->root.size());
  }
  std::string directory = mount->mountPoint;
  if (!relative.empty() && relative != "/") directory += relative;
  return directory;
}

bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A daemon killed hard leaves its cgroup behind, empty once its children
// are gone too. rmdir removes only an empty cgroup, so one still in use
// (the pid taken again by a process that went on using it) stays.
void removeLeftovers(const std::string& parent, std::string_view program) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(program) || name.size() <= program.size() + 1 || name[program.size()] != '.') continue;
    const std::string_view digits = std::string_view(name).substr(program.size() + 1);
    pid_t pid = 0;
    auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (parsed != std::errc() || end != digits.data() + digits.size() || pid <= 0 || pid == ::getpid()) continue;
    if (processIsGone(pid)) (void)::rmdir(entry.path().c_str());
  }
}

// Writing the pid moves every thread of the process.
Status moveProcessInto(const std::string& directory) {
  const std::string path = directory + "/cgroup.procs";
  const int procs = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (procs < 0) return systemError("move into cgroup " + directory);
  const std::string pid = std::to_string(::getpid());
  const bool written = ::write(procs, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  const int error = errno;
  ::close(procs);
  if (!written) {
    errno = error;
    return systemError("move into cgroup " + directory);
  }
  return success();
}

}  // namespace

Result<OwnTrafficCgroup> OwnTrafficCgroup::enter(std::string_view program) {
  auto parent = currentCgroupDirectory();
  if (!parent) return std::move(parent).error();
  removeLeftovers(*parent, program);
  const std::string directory = fmt::format("{}/{}.{}", *parent, program, ::getpid());
  // The same name is this process's own from an earlier entry, or one of a
  // dead process whose pid came round again: either is ours to use.
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return systemError("make cgroup " + directory);
  auto removeIt = [&directory] { (void)::rmdir(directory.c_str()); };
  if (auto attached = attachSocketMarkProgram(directory, kOwnTrafficMark); !attached) {
    removeIt();
    return std::move(attached).error();
  }
  if (auto moved = moveProcessInto(directory); !moved) {
    removeIt();
    return std::move(moved).error();
  }
  return OwnTrafficCgroup(directory, std::move(*parent));
}

OwnTrafficCgroup::OwnTrafficCgroup(OwnTrafficCgroup&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), parent_(std::exchange(other.parent_, {})) {}

OwnTrafficCgroup::~OwnTrafficCgroup() {
  if (directory_.empty()) return;
  (void)moveProcessInto(parent_);
  (void)::rmdir(directory_.c_str());
}

Status ownTrafficIsMarked() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return systemError("check the own traffic's mark: socket");
  const int mark = socketMark(probe);
  ::close(probe);
  if (mark != static_cast<int>(kOwnTrafficMark)) {
    return errorf("own traffic is not marked: this process's sockets are made without mark {:#x}, as it could not "
                  "enter a cgroup of its own that marks them (that needs root: CAP_SYS_ADMIN, or CAP_BPF and "
                  "CAP_NET_ADMIN)",
                  kOwnTrafficMark);
  }
  return success();
}

Result<OwnTrafficExemption> OwnTrafficExemption::ofThisUser() {
  if (::geteuid() == 0) {
    return Error("the daemon runs as root, and a rule on root's uid would keep every process of root out of the "
                 "tunnel; run it as a user of its own (as tolvar-daemon.service does) or keep own traffic out by "
                 "the cgroup (own_traffic = cgroup)");
  }
  return OwnTrafficExemption{.serviceUid = ::geteuid()};
}

Status ownTrafficIsKeptOut(const OwnTrafficExemption& exemption) {
  if (!exemption.serviceUid) return ownTrafficIsMarked();
  const uid_t uid = ::geteuid();
  if (*exemption.serviceUid == 0 || uid == 0) {
    return Error("own traffic is exempted by its user's uid, but the daemon runs as root: the rule would exempt "
                 "every process of root; run it as a user of its own or keep own traffic by the cgroup");
  }
  if (uid != *exemption.serviceUid) {
    return errorf("own traffic is exempted for uid {}, but the daemon runs as uid {}", *exemption.serviceUid, uid);
  }
  return success();
}

}  // namespace tolvar::tun
