#pragma once

// Every IPv4 and IPv6 socket of the daemon carries the mark that the
// full-tunnel rule lets past the tunnel (kOwnTrafficMark). The sockets are
// made inside libraries (libnice's UDP sockets for ICE, libmosquitto's and
// libcurl's TCP connections), so the daemon's executable defines socket()
// itself: the libraries' calls reach it first, and it marks what the C
// library made. Linking socket_mark_linux.cpp into an executable is what
// turns it on; setting a mark needs CAP_NET_ADMIN, which the daemon holds for
// its TUN device anyway (without it the socket stays unmarked).

namespace tolvar::tun {

// The mark of a socket, or -1 when it has none or cannot be read.
int socketMark(int fd);

}  // namespace tolvar::tun
