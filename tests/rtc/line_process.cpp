/*
 * Starts a child with fork and execv, then exchanges lines with it over two pipes while its stderr
 * collects in a temporary file. Writing and closing the input share a mutex, so they may come from
 * different threads; reading takes no lock and keeps leftover bytes between calls, so it belongs
 * to one thread at a time. Once the child is reaped, exited_ stops later calls from waiting for or
 * signalling its PID again.
 */
#include "line_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvar::rtc::testing {

LineProcess::LineProcess(std::vector<std::string> argv, std::vector<std::string> environment) {
  int in[2], out[2];
  // Close-on-exec drops these descriptors in the child, but not the dup2 copies on 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  char path[] = "/tmp/tolvar-rtc-child-XXXXXX";
  int errFd = mkstemp(path);
  stderrPath_ = path;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(errFd, 2);
    for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv fails; _exit skips the exit handlers inherited from the parent.
    _exit(127);
  }
  // If the parent kept out[1] open, readLine would never see end of file.
  close(in[0]);
  close(out[1]);
  close(errFd);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  // A write to a child that has gone then fails and writeLine returns false, instead of the signal
  // ending this process.
  signal(SIGPIPE, SIG_IGN);
}

LineProcess::~LineProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdinFd_ >= 0) close(stdinFd_);
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

bool LineProcess::writeLine(const std::string& line) {
  std::lock_guard lock(writeMutex_);
  if (stdinFd_ < 0) return false;
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t written = ::write(stdinFd_, data.data() + done, data.size() - done);
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

void LineProcess::closeInput() {
  std::lock_guard lock(writeMutex_);
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

std::optional<std::string> LineProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come before the deadline check: after one read of "a\nb\n", the next call
    // returns "b" without polling.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdoutFd_ < 0) return std::nullopt;
    pollfd descriptor{stdoutFd_, POLLIN, 0};
    if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t got = ::read(stdoutFd_, chunk, sizeof chunk);
    if (got <= 0) {
      // Set here but not on a time-out, so a caller can tell the two apart.
      outputEnded_ = true;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

int LineProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exited_ = true;
  // A child killed by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string LineProcess::stderrText() const {
  std::ifstream file(stderrPath_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tolvar::rtc::testing
