#include "tolvar/rtc/datagram_batch.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>

namespace tolvar::rtc {

#ifdef __linux__

namespace {

// Errors that say the socket cannot be used at all; any other error costs
// only the datagram it happened to.
bool socketUnusable(int error) {
  return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EFAULT || error == EAFNOSUPPORT ||
         error == EOPNOTSUPP || error == EDESTADDRREQ;
}

}  // namespace

bool canSendDatagramBatches() noexcept { return true; }

Result<size_t> sendDatagramBatch(int fd, const sockaddr* to, unsigned toLength, const DatagramBatch& batch) {
  constexpr size_t kPerCall = 64;
  mmsghdr messages[kPerCall];
  iovec pieces[kPerCall];
  size_t done = 0;
  while (done < batch.size()) {
    size_t count = std::min(kPerCall, batch.size() - done);
    for (size_t i = 0; i < count; ++i) {
      auto datagram = batch[done + i];
      pieces[i].iov_base = const_cast<std::byte*>(datagram.data());
      pieces[i].iov_len = datagram.size();
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      messages[i].msg_hdr.msg_namelen = toLength;
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    int error = sent < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return batch.size();  // queue full: the rest too
    if (socketUnusable(error)) return errorf("failed to send datagrams: {}", std::strerror(error));
    ++done;
  }
  return done;
}

#else

bool canSendDatagramBatches() noexcept { return false; }

Result<size_t> sendDatagramBatch(int, const sockaddr*, unsigned, const DatagramBatch&) {
  return Error("datagram batches are not supported on this platform");
}

#endif

}  // namespace tolvar::rtc
