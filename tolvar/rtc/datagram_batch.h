#pragma once

// Datagrams gathered on a loop to leave together: one system call per batch
// instead of one per datagram is most of what a burst of small packets costs.

#include <cstddef>
#include <span>
#include <vector>

#include "tolvar/base/result.h"

struct sockaddr;

namespace tolvar::rtc {

class DatagramBatch {
 public:
  void add(std::span<const std::byte> datagram) {
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    ends_.push_back(bytes_.size());
  }
  size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::span<const std::byte> operator[](size_t index) const { return span(index, 1); }
  // `count` datagrams from `first` on, which lie back to back.
  std::span<const std::byte> span(size_t first, size_t count) const {
    size_t begin = first == 0 ? 0 : ends_[first - 1];
    return std::span(bytes_).subspan(begin, ends_[first + count - 1] - begin);
  }
  // Keeps the capacity: the next burst needs it again.
  void clear() noexcept {
    bytes_.clear();
    ends_.clear();
  }

 private:
  std::vector<std::byte> bytes_;
  std::vector<size_t> ends_;
};

// Whether this platform sends a batch in one call; elsewhere the caller
// sends datagram by datagram.
bool canSendDatagramBatches() noexcept;

// What one socket has shown it accepts, kept by the caller between batches.
struct DatagramSendState {
  // Runs of datagrams of one size leave as one segmented send (Linux UDP
  // GSO): the kernel walks its stack once per run instead of once per
  // datagram. Off for good once the socket or its route refuses one.
  bool segmentOffload = true;
};

// Sends every datagram of `batch` from the UDP socket `fd` to `to`. Returns
// how many were dealt with: sent, or dropped as UDP drops them when the
// socket's queue is full or the network refuses one. An error means the
// socket itself is unusable; datagrams from the returned count on are unsent.
// Without `state`, every datagram is sent on its own.
Result<size_t> sendDatagramBatch(int fd, const sockaddr* to, unsigned toLength, const DatagramBatch& batch,
                                 DatagramSendState* state = nullptr);

// Lets the kernel hand over datagrams of one flow that arrive together as
// one read, back to back (Linux UDP GRO), or stops it again for datagrams
// that arrive from now on. Whoever reads the socket must then split what it
// reads (DTLS records and STUN messages carry their lengths: see
// coalesced_read.h). False where the platform or socket does not.
bool setDatagramCoalescing(int fd, bool on) noexcept;

// The kernel's queues of the UDP socket `fd`, each asked for `bytes`:
// past net.core.[rw]mem_max where the process may (CAP_NET_ADMIN), else
// as far as that cap lets. Returns what the kernel granted, as it reports
// it (Linux counts each datagram's overhead and doubles what was asked).
struct DatagramBuffers {
  int receive = 0;
  int send = 0;
};
DatagramBuffers enlargeDatagramBuffers(int fd, int bytes) noexcept;

}  // namespace tolvar::rtc
