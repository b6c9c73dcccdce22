#include <windows.h>

#include "tolvar-daemon/interrupt.h"

namespace tolvar::daemon {
namespace {

// Windows gives a console-close handler 5 s before it ends the process; the
// stop (routes, adapter) must be done by then.
constexpr DWORD kCloseWaitMillis = 4500;

HANDLE interruptEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

HANDLE stoppedEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(interruptEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: hold it until main has stopped.
      SetEvent(interruptEvent());
      WaitForSingleObject(stoppedEvent(), kCloseWaitMillis);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void blockInterrupts() {
  interruptEvent();
  stoppedEvent();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForInterrupt() { WaitForSingleObject(interruptEvent(), INFINITE); }

void reportStopped() { SetEvent(stoppedEvent()); }

}  // namespace tolvar::daemon
