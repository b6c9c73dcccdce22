// A bounded queue of packets, each held until its release time, in one
// buffer of fixed size: a packet takes its own length (plus a small header)
// rather than a slot sized for the largest, so a ring of small datagrams and
// one of 64 KiB super-segments fit the same memory. First in, first out:
// with one delay for every packet, release order is arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolvar::bench {

class DelayRing {
 public:
  struct Packet {
    std::span<const std::byte> bytes;
    int64_t dueNs;
  };

  explicit DelayRing(size_t capacityBytes);

  // Room for a packet of up to `maxBytes` behind the newest one, or none
  // when the ring cannot take one that large now. Nothing changes until
  // commit().
  std::optional<std::span<std::byte>> reserve(size_t maxBytes);
  // Keeps the first `bytes` of the last reserve() as a packet due at `dueNs`.
  void commit(size_t bytes, int64_t dueNs);

  std::optional<Packet> front() const;
  void pop();

  size_t count() const { return count_; }
  size_t bytes() const { return bytes_; }
  size_t capacity() const { return buffer_.size(); }

 private:
  struct Header {
    int64_t dueNs;
    uint32_t length;  // kWrap: the rest of the buffer is unused, go to its start
    uint32_t unused;
  };
  static constexpr uint32_t kWrap = UINT32_MAX;
  static constexpr size_t kAlign = sizeof(Header);
  static size_t footprint(size_t bytes) { return sizeof(Header) + (bytes + kAlign - 1) / kAlign * kAlign; }
  Header& headerAt(size_t offset);
  const Header& headerAt(size_t offset) const;

  std::vector<std::byte> buffer_;
  size_t head_ = 0;  // the oldest packet's header
  size_t tail_ = 0;  // where the next packet's header goes
  size_t count_ = 0;
  size_t bytes_ = 0;
  std::optional<size_t> reserved_;  // where reserve() offered room
};

}  // namespace tolvar::bench
