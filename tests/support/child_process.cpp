/*
 * Starts a program with pipes on its stdin and stdout and a temporary file on its stderr, then
 * lets a test talk to it line by line. The constructor prepares everything before fork, and the
 * parent keeps one end of each pipe. Writing and closing the input share writeMutex_; reading has
 * no lock and belongs to one thread. wait() reaps the child and sets exited_, after which the PID
 * is not used again, as the kernel may give it to another process.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tolvar::testing {
namespace {

// This process's environment with `overrides` ("NAME=value") replacing or
// adding entries. Built before fork: the child of a threaded process may
// only make async-signal-safe calls.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  // The name keeps its '=', so an override of "PATH=" does not replace "PATHS=".
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string current(*entry);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || nameOf(o) == nameOf(current);
    if (!replaced) merged.push_back(std::move(current));
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

// The pointers lead into `strings`, which must outlive them unchanged; execve needs the null at
// the end.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment) {
  // A write to a child that has exited must fail, not end the test run.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec applies to these descriptors but not to the copies dup2 makes. Without it the
  // program would inherit the write end of its own stdin and never see end of file there.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  char path[] = "/tmp/tolvar-test-child-XXXXXX";
  const int errFd = mkstemp(path);
  if (errFd >= 0) stderrPath_ = path;
  std::vector<std::string> envStrings = mergedEnvironment(environment);
  std::vector<char*> args = pointersTo(argv);
  std::vector<char*> envp = pointersTo(envStrings);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (errFd >= 0) dup2(errFd, STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve failed, so wait() then reports 127. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1], readLine() would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  if (errFd >= 0) close(errFd);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdinFd_ >= 0) close(stdinFd_);
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

bool ChildProcess::writeLine(const std::string& line) {
  std::lock_guard lock(writeMutex_);
  if (stdinFd_ < 0) return false;
  const std::string data = line + "\n";
  size_t done = 0;
  // A pipe may take only part of the data, so go on from where the last write stopped.
  while (done < data.size()) {
    const ssize_t written = ::write(stdinFd_, data.data() + done, data.size() - done);
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

void ChildProcess::closeInput() {
  std::lock_guard lock(writeMutex_);
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the deadline and outputEnded_, so lines already buffered are still handed
    // out after the output ended or with a zero time-out.
    if (auto end = stdoutBuffer_.find('\n'); end != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, end);
      stdoutBuffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdoutFd_ < 0 || outputEnded_) return std::nullopt;
    pollfd descriptor{stdoutFd_, POLLIN, 0};
    // A time-out or an interrupting signal goes back to the top, where the time left decides.
    if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(stdoutFd_, chunk, sizeof chunk);
    if (got <= 0) {
      outputEnded_ = true;
      return std::nullopt;
    }
    stdoutBuffer_.append(chunk, static_cast<size_t>(got));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

bool ChildProcess::hasExited() const {
  if (exited_ || pid_ <= 0) return true;
  siginfo_t info{};
  // WNOWAIT leaves the ended child for wait() to collect. With WNOHANG a running child also gives
  // 0, but si_pid then stays 0.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_ || pid_ <= 0) return status_;
  // A pidfd becomes readable when the child exits: no polling loop.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  pollfd descriptor{pidfd, POLLIN, 0};
  const bool ended = pidfd >= 0 && poll(&descriptor, 1, static_cast<int>(timeout.count())) > 0;
  if (pidfd >= 0) close(pidfd);
  int raw = 0;
  // Killed first, so that the waitpid below does not block on a child that outlasted the time-out.
  if (!ended) kill(pid_, SIGKILL);
  waitpid(pid_, &raw, 0);
  exited_ = true;
  // Exit code 3 gives 3, an end by SIGTERM (15) gives 143. Later calls return this stored value.
  status_ = !ended ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::string ChildProcess::stderrText() const {
  // A fresh open has its own file offset, so reading does not move the child's write position.
  std::ifstream file(stderrPath_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tolvar::testing
