#include "tolvar/rtc/datagram_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>
#ifdef __linux__
#include <netinet/in.h>
#include <netinet/udp.h>
#endif

namespace tolvar::rtc {

#ifdef __linux__

namespace {

// Errors that say the socket cannot be used at all; any other error costs
// only the datagram it happened to.
bool socketUnusable(int error) {
  return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EFAULT || error == EAFNOSUPPORT ||
         error == EOPNOTSUPP || error == EDESTADDRREQ;
}

// Linux 6.1 takes at most 64 segments per send, and a send is one IP packet
// of at most 64 KiB before it is cut.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 60000;

// How many datagrams from `first` on leave as one segmented send: a run of
// one size, and one shorter datagram may end it.
size_t segmentRun(const DatagramBatch& batch, size_t first) {
  const size_t size = batch[first].size();
  size_t count = 1;
  size_t bytes = size;
  while (first + count < batch.size() && count < kMaxSegments) {
    const size_t next = batch[first + count].size();
    if (next > size || next == 0 || bytes + next > kMaxSegmentedBytes) break;
    ++count;
    bytes += next;
    if (next < size) break;
  }
  return count;
}

}  // namespace

bool canSendDatagramBatches() noexcept { return true; }

Result<size_t> sendDatagramBatch(int fd, const sockaddr* to, unsigned toLength, const DatagramBatch& batch,
                                 DatagramSendState* state) {
  constexpr size_t kPerCall = 64;
  // One message per datagram, or per run of datagrams the kernel segments.
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  mmsghdr messages[kPerCall];
  iovec pieces[kPerCall];
  Control controls[kPerCall];
  size_t runs[kPerCall];
  size_t done = 0;
  while (done < batch.size()) {
    const bool segment = state != nullptr && state->segmentOffload;
    size_t count = 0;
    for (size_t next = done; next < batch.size() && count < kPerCall; ++count) {
      const size_t run = segment ? segmentRun(batch, next) : 1;
      auto bytes = batch.span(next, run);
      pieces[count].iov_base = const_cast<std::byte*>(bytes.data());
      pieces[count].iov_len = bytes.size();
      messages[count] = mmsghdr{};
      msghdr& header = messages[count].msg_hdr;
      header.msg_name = const_cast<sockaddr*>(to);
      header.msg_namelen = toLength;
      header.msg_iov = &pieces[count];
      header.msg_iovlen = 1;
      if (run > 1) {
        header.msg_control = controls[count].bytes;
        header.msg_controllen = sizeof controls[count].bytes;
        cmsghdr* option = CMSG_FIRSTHDR(&header);
        option->cmsg_level = SOL_UDP;
        option->cmsg_type = UDP_SEGMENT;
        option->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segmentSize = static_cast<uint16_t>(batch[next].size());
        std::memcpy(CMSG_DATA(option), &segmentSize, sizeof segmentSize);
      }
      runs[count] = run;
      next += run;
    }
    int sent = sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) done += runs[i];
      continue;
    }
    int error = sent < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return batch.size();  // queue full: the rest too
    if (runs[0] > 1) {
      // The socket or its route does not segment (no checksum offload, a
      // path MTU below the segment size, an older kernel): the same
      // datagrams go one by one from now on.
      state->segmentOffload = false;
      continue;
    }
    if (socketUnusable(error)) return errorf("failed to send datagrams: {}", std::strerror(error));
    ++done;
  }
  return done;
}

bool setDatagramCoalescing(int fd, bool on) noexcept {
  int value = on ? 1 : 0;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &value, sizeof value) == 0;
}

#else

bool canSendDatagramBatches() noexcept { return false; }

bool setDatagramCoalescing(int, bool) noexcept { return false; }

Result<size_t> sendDatagramBatch(int, const sockaddr*, unsigned, const DatagramBatch&, DatagramSendState*) {
  return Error("datagram batches are not supported on this platform");
}

#endif

namespace {

// The forced option first: the plain one is capped by the sysctl, silently.
void enlargeOne(int fd, [[maybe_unused]] int forced, int plain, int bytes) {
#if defined(SO_RCVBUFFORCE)
  if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) == 0) return;
#endif
  setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

int granted(int fd, int option) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  return getsockopt(fd, SOL_SOCKET, option, &bytes, &length) == 0 ? bytes : 0;
}

}  // namespace

DatagramBuffers enlargeDatagramBuffers(int fd, int bytes) noexcept {
#if defined(SO_RCVBUFFORCE)
  enlargeOne(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
  enlargeOne(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
#else
  enlargeOne(fd, 0, SO_RCVBUF, bytes);
  enlargeOne(fd, 0, SO_SNDBUF, bytes);
#endif
  return {granted(fd, SO_RCVBUF), granted(fd, SO_SNDBUF)};
}

}  // namespace tolvar::rtc
