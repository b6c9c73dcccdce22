/*
 * Asks the kernel for SO_MARK through getsockopt and folds every failure into -1.
 */
#include "tolvar/tun/socket_mark.h"

#include <sys/socket.h>

namespace tolvar::tun {

int socketMark(int fd) {
  int mark = 0;
  socklen_t size = sizeof mark;
  if (getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &size) != 0) return -1;
  return mark;
}

}  // namespace tolvar::tun
