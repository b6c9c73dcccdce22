// With the socket mark linked in, every IPv4 and IPv6 socket of the process
// carries the daemon's mark, also those a shared library makes (GLib's,
// the way libnice makes its ICE sockets). Needs CAP_NET_ADMIN (root).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tolvar/tun/full_tunnel.h"
#include "tolvar/tun/socket_mark.h"

namespace tolvar::tun {
namespace {

TEST(SocketMarkTest, EverySocketOfTheProcessCarriesTheMark) {
  const int mark = static_cast<int>(kOwnTrafficMark);
  for (int domain : {AF_INET, AF_INET6}) {
    const int fd = ::socket(domain, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(socketMark(fd), mark) << "needs root (CAP_NET_ADMIN)";
    ::close(fd);
  }
  GError* error = nullptr;
  GSocket* made = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  ASSERT_TRUE(made) << (error ? error->message : "");
  EXPECT_EQ(socketMark(g_socket_get_fd(made)), mark);
  g_object_unref(made);
  // Local sockets have no routes to choose: they stay as they are.
  const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(socketMark(local), 0);
  ::close(local);
}

}  // namespace
}  // namespace tolvar::tun
