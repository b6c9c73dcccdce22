#pragma once

// A child process spoken to in lines: stdin and stdout are pipes, stderr
// goes to a file for the failure report. Used to drive tolvar-rtc-probe.
// The child is ended by its PID only.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::rtc::testing {

class LineProcess {
 public:
  explicit LineProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool writeLine(const std::string& line);  // adds the line feed
  void closeInput();
  // One line without its line feed; nullopt on end of file or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  bool outputEnded() const { return outputEnded_; }
  // Exit code, 128 + signal, or -1 after a time-out (the child is killed).
  int wait(std::chrono::milliseconds timeout);
  std::string stderrText() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string stderrPath_;
  std::string buffer_;
  std::mutex writeMutex_;
  int status_ = -1;
  bool exited_ = false;
  bool outputEnded_ = false;
};

}  // namespace tolvar::rtc::testing
