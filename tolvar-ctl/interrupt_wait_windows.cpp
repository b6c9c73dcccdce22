#include <thread>

#include "tolvar-ctl/interrupt_wait.h"

namespace tolvar::ctl {

// Ctrl-C ends the console program as it always does.
InterruptWait::InterruptWait() = default;
InterruptWait::~InterruptWait() = default;

bool InterruptWait::wait(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

}  // namespace tolvar::ctl
