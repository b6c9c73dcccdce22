#pragma once

// Waits between refreshes of `tolvar-ctl status --watch`, ended early by
// Ctrl-C: the watch then exits normally instead of dying mid-line.

#include <chrono>

namespace tolvar::ctl {

class InterruptWait {
 public:
  // From here on, SIGINT and SIGTERM are taken by wait() (POSIX).
  InterruptWait();
  ~InterruptWait();
  InterruptWait(const InterruptWait&) = delete;
  InterruptWait& operator=(const InterruptWait&) = delete;

  // False when an interrupt came during the wait (or before it).
  bool wait(std::chrono::milliseconds duration);
};

}  // namespace tolvar::ctl
