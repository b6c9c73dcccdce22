#pragma once

namespace tolvar::daemon {

// Call first thing in main, before any thread starts: every thread then
// leaves SIGINT/SIGTERM (Ctrl+C, Ctrl+Break and closing the console on
// Windows) to waitForInterrupt.
void blockInterrupts();
// Returns after the first interrupt.
void waitForInterrupt();

}  // namespace tolvar::daemon
