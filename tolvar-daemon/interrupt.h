#pragma once

namespace tolvar::daemon {

// Call first thing in main, before any thread starts: every thread then
// leaves SIGINT/SIGTERM (Ctrl+C, Ctrl+Break and closing the console on
// Windows) to waitForInterrupt.
void blockInterrupts();
// Returns after the first interrupt.
void waitForInterrupt();
// Call once the daemon has stopped: Windows ends the process as soon as its
// console-close handler returns, so that handler waits for this.
void reportStopped();

}  // namespace tolvar::daemon
