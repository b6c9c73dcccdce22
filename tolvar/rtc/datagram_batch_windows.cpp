#include "tolvar/rtc/datagram_batch.h"

namespace tolvar::rtc {

// Windows has no sendmmsg; the ICE agent sends datagram by datagram there.
bool canSendDatagramBatches() noexcept { return false; }

bool setDatagramCoalescing(int, bool) noexcept { return false; }

Result<size_t> sendDatagramBatch(int, const sockaddr*, unsigned, const DatagramBatch&, DatagramSendState*) {
  return Error("datagram batches are not supported on this platform");
}

}  // namespace tolvar::rtc
