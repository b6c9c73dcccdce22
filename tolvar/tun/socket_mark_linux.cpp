#include <dlfcn.h>
#include <sys/socket.h>

#include "tolvar/tun/full_tunnel.h"
#include "tolvar/tun/socket_mark.h"

namespace tolvar::tun {

int socketMark(int fd) {
  int mark = 0;
  socklen_t size = sizeof mark;
  if (getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &size) != 0) return -1;
  return mark;
}

}  // namespace tolvar::tun

extern "C" int socket(int domain, int type, int protocol) {
  using SocketFn = int (*)(int, int, int);
  static const SocketFn next = reinterpret_cast<SocketFn>(dlsym(RTLD_NEXT, "socket"));
  if (next == nullptr) return -1;
  const int fd = next(domain, type, protocol);
  if (fd >= 0 && (domain == AF_INET || domain == AF_INET6)) {
    const int mark = static_cast<int>(tolvar::tun::kOwnTrafficMark);
    (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  }
  return fd;
}
