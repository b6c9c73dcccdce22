#pragma once

// usrsctp is a process-wide library: it is initialised once per process
// (usrsctp_init has no guard of its own) without its own threads, and one
// timer thread drives its timers for the life of the process. Its C
// callbacks identify a transport by the AF_CONN address registered for it;
// the registry maps those addresses to live transports, so that a callback
// that fires after a transport is gone finds nothing. These are the only
// process-wide states of the stack besides the logger.

#include <cstdint>

struct socket;

namespace tolvar::rtc {

class SctpTransport;

namespace usrsctp_runtime {

void ensureInitialised();
uintptr_t registerTransport(SctpTransport* transport);
// After this returns, no callback reaches the transport any more.
void unregisterTransport(uintptr_t id);
// The upcall to install on a transport's socket.
void installUpcall(struct socket* socket, uintptr_t id);

}  // namespace usrsctp_runtime
}  // namespace tolvar::rtc
