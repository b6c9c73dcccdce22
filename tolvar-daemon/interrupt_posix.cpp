/*
 * Hands SIGINT and SIGTERM to one waiting thread through sigwait instead of signal handlers.
 */
#include <csignal>

#include "tolvar-daemon/interrupt.h"

namespace tolvar::daemon {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockInterrupts() {
  const sigset_t set = interruptSignals();
  // New threads inherit this mask; an unblocked signal would end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForInterrupt() {
  const sigset_t set = interruptSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

void reportStopped() {}

}  // namespace tolvar::daemon
