#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tolvar::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (stderrFd_ >= 0) close(stderrFd_);
}

std::string ChildProcess::readStdoutLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = stdoutBuffer_.find('\n'); nl != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, nl + 1);
      stdoutBuffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{stdoutFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(stdoutFd_, buffer, sizeof(buffer));
    if (n <= 0) return {};
    stdoutBuffer_.append(buffer, static_cast<size_t>(n));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

void ChildProcess::drainStderr() {
  char buffer[4096];
  ssize_t n;
  while ((n = read(stderrFd_, buffer, sizeof(buffer))) > 0) stderr_.append(buffer, static_cast<size_t>(n));
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0 || pid_ <= 0) return status_;
  // A pidfd becomes readable when the child exits: no polling loop.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  pollfd p{pidfd, POLLIN, 0};
  const bool exited = pidfd >= 0 && poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  if (pidfd >= 0) close(pidfd);
  int raw = 0;
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &raw, 0);
    drainStderr();
    return -1;
  }
  waitpid(pid_, &raw, 0);
  drainStderr();
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

}  // namespace tolvar::testing
