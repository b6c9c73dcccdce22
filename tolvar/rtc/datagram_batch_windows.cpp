#include "tolvar/rtc/datagram_batch.h"

#include <winsock2.h>

namespace tolvar::rtc {

// Windows has no sendmmsg; the ICE agent sends datagram by datagram there.
bool canSendDatagramBatches() noexcept { return false; }

bool setDatagramCoalescing(int, bool) noexcept { return false; }

Result<size_t> sendDatagramBatch(int, const sockaddr*, unsigned, const DatagramBatch&, DatagramSendState*) {
  return Error("datagram batches are not supported on this platform");
}

DatagramBuffers enlargeDatagramBuffers(int fd, int bytes) noexcept {
  // Windows takes option values as char* and has no cap to force past.
  const auto socket = static_cast<SOCKET>(fd);
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  DatagramBuffers buffers;
  int length = sizeof buffers.receive;
  getsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&buffers.receive), &length);
  length = sizeof buffers.send;
  getsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&buffers.send), &length);
  return buffers;
}

}  // namespace tolvar::rtc
