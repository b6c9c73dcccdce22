#pragma once

// Reads the mark a socket carries (SO_MARK). The kernel puts the daemon's
// mark on its sockets as they are made (own_traffic.h); this tells whether
// it did.

namespace tolvar::tun {

// The mark of a socket, or -1 when it cannot be read.
int socketMark(int fd);

}  // namespace tolvar::tun
