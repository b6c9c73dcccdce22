#include <signal.h>

#include <cerrno>
#include <ctime>

#include "tolvar-ctl/interrupt_wait.h"

namespace tolvar::ctl {
namespace {

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Blocked, the signals stay pending until sigtimedwait takes them: no
// handler and no flag shared with one.
InterruptWait::InterruptWait() {
  const sigset_t set = interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptWait::~InterruptWait() {
  const sigset_t set = interrupts();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool InterruptWait::wait(std::chrono::milliseconds duration) {
  const sigset_t set = interrupts();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec timeout{.tv_sec = static_cast<time_t>(seconds.count()),
                   .tv_nsec = static_cast<long>(std::chrono::nanoseconds(duration - seconds).count())};
  for (;;) {
    const int taken = sigtimedwait(&set, nullptr, &timeout);
    if (taken == SIGINT || taken == SIGTERM) return false;
    if (taken < 0 && errno == EINTR) continue;
    return true;  // the time passed
  }
}

}  // namespace tolvar::ctl
