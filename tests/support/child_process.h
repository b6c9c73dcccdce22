#pragma once

// Runs a program as a child process for tests that need the real binary:
// lines to its stdin, lines from its stdout, its stderr kept in a file so a
// chatty child never blocks on a full pipe and the text is there for the
// failure report at any time. The child is ended by its PID only.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with the arguments; `environment` holds
  // "NAME=value" entries set on top of this process's environment.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes the line and a line feed; false once the child's stdin is gone.
  // Safe from several threads.
  bool writeLine(const std::string& line);
  void closeInput();

  // One line of stdout without its line feed; nullopt on end of file or
  // time-out (outputEnded() tells which).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool outputEnded() const { return outputEnded_; }

  // True once the child has ended (it stays to be waited for).
  bool hasExited() const;

  // Sends a signal to this child only, while it runs.
  void signal(int sig);

  // Waits for the exit and returns its status (exit code, or 128 + signal);
  // -1 after a time-out (the child is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Everything the child has written to stderr so far.
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string stderrPath_;
  std::string stdoutBuffer_;
  std::mutex writeMutex_;
  int status_ = -1;
  bool exited_ = false;
  bool outputEnded_ = false;
};

}  // namespace tolvar::testing
