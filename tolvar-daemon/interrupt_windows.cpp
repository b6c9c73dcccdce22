#include <windows.h>

#include "tolvar-daemon/interrupt.h"

namespace tolvar::daemon {
namespace {

HANDLE interruptEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      SetEvent(interruptEvent());
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void blockInterrupts() {
  interruptEvent();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForInterrupt() { WaitForSingleObject(interruptEvent(), INFINITE); }

}  // namespace tolvar::daemon
