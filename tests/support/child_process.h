#pragma once

// Runs a program of ours as a child process with its standard output and
// error captured, for tests that need the real binary (exit status, stderr).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolvar::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with the arguments; stdout and stderr go to
  // pipes read by this object.
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads stdout until a whole line arrives or the timeout passes; the line
  // keeps its line feed. Empty on end of file or time-out.
  std::string readStdoutLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a signal to this child only.
  void signal(int sig);

  // Waits for the exit and returns its status (exit code, or 128 + signal);
  // -1 after a time-out (the child is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Everything the child wrote to stderr (valid after wait()).
  const std::string& stderrText() const { return stderr_; }

 private:
  void drainStderr();

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string stdoutBuffer_;
  std::string stderr_;
  int status_ = -1;
};

}  // namespace tolvar::testing
