#include "bench/delay/delay_ring.h"

#include <cstring>

namespace tolvar::bench {

// Every packet starts on a multiple of kAlign, so the space left between
// the last packet and the buffer's end is either none or room for at least
// a header: a wrap mark always fits.
DelayRing::DelayRing(size_t capacityBytes) : buffer_(capacityBytes / kAlign * kAlign) {}

DelayRing::Header& DelayRing::headerAt(size_t offset) {
  return *reinterpret_cast<Header*>(buffer_.data() + offset);
}

const DelayRing::Header& DelayRing::headerAt(size_t offset) const {
  return *reinterpret_cast<const Header*>(buffer_.data() + offset);
}

std::optional<std::span<std::byte>> DelayRing::reserve(size_t maxBytes) {
  reserved_.reset();
  const size_t need = footprint(maxBytes);
  if (count_ == 0) head_ = tail_ = 0;
  size_t at = 0;
  if (count_ == 0 || tail_ > head_) {
    // Free: from the tail to the end, and from the start to the head.
    if (buffer_.size() - tail_ >= need) {
      at = tail_;
    } else if (head_ >= need) {
      at = 0;
    } else {
      return std::nullopt;
    }
  } else {
    // Wrapped (or full when tail_ == head_): free from the tail to the head.
    if (head_ - tail_ < need) return std::nullopt;
    at = tail_;
  }
  reserved_ = at;
  return std::span(buffer_).subspan(at + sizeof(Header), need - sizeof(Header));
}

void DelayRing::commit(size_t bytes, int64_t dueNs) {
  if (!reserved_) return;
  const size_t at = *reserved_;
  reserved_.reset();
  if (at != tail_) headerAt(tail_) = Header{0, kWrap, 0};
  headerAt(at) = Header{dueNs, static_cast<uint32_t>(bytes), 0};
  tail_ = at + footprint(bytes);
  if (tail_ == buffer_.size()) tail_ = 0;
  ++count_;
  bytes_ += bytes;
}

std::optional<DelayRing::Packet> DelayRing::front() const {
  if (count_ == 0) return std::nullopt;
  const Header& header = headerAt(head_);
  return Packet{std::span(buffer_).subspan(head_ + sizeof(Header), header.length), header.dueNs};
}

void DelayRing::pop() {
  if (count_ == 0) return;
  const size_t length = headerAt(head_).length;
  head_ += footprint(length);
  bytes_ -= length;
  if (--count_ == 0) {
    head_ = tail_ = 0;
    return;
  }
  if (head_ == buffer_.size() || headerAt(head_).length == kWrap) head_ = 0;
}

}  // namespace tolvar::bench
