/*
 * Creates a network namespace with the `ip` tool, moves the calling thread into it with setns, and
 * undoes both on destruction. The constructor records how far it got, and the destructor reverts
 * just those steps. Commands run in forked children, which inherit the thread's namespace, so ip()
 * acts wherever its caller's thread is at that moment.
 */
#include "network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace tolvar::rtc::testing {

namespace {

// Gives the child's exit status: 127 when execvp fails, 128 when a signal ended it. Standard error
// stays open, so the tool's complaints remain visible.
int run(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

bool NetworkNamespace::available() {
  return geteuid() == 0 && (access("/usr/sbin/ip", X_OK) == 0 || access("/sbin/ip", X_OK) == 0 ||
                            access("/usr/bin/ip", X_OK) == 0 || access("/bin/ip", X_OK) == 0);
}

NetworkNamespace::NetworkNamespace() {
  static std::atomic<int> counter{0};
  name_ = "tolvar-rtc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (run({"ip", "netns", "add", name_}) != 0) {
    error_ = "ip netns add failed";
    return;
  }
  created_ = true;
  originalFd_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (originalFd_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    error_ = "cannot enter the namespace";
    if (target >= 0) close(target);
    return;
  }
  close(target);
  entered_ = true;
  if (!ip({"link", "set", "lo", "up"})) error_ = "cannot bring lo up";
}

NetworkNamespace::~NetworkNamespace() {
  // setns moves the calling thread alone, so destruction belongs on the thread that constructed
  // the object.
  if (entered_) setns(originalFd_, CLONE_NEWNET);
  if (originalFd_ >= 0) close(originalFd_);
  if (created_) run({"ip", "netns", "delete", name_});
}

bool NetworkNamespace::ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv) == 0;
}

}  // namespace tolvar::rtc::testing
