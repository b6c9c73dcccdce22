// A read of an offloading TUN device as anything may make it: the
// virtio-net header, one byte for the largest packet to split into, the
// packet. The packets it splits into then go through the coalescer, as a
// batch received from the mesh would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolvar/tun/gro_coalescer.h"
#include "tolvar/tun/gso_segmenter.h"
#include "tolvar/tun/virtio_net_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvar::tun;
  if (size < kVirtioNetHeaderSize + 1) return 0;
  const auto header = VirtioNetHeader::decode(std::span<const uint8_t, kVirtioNetHeaderSize>(data, kVirtioNetHeaderSize));
  const size_t maxPacketSize = 40 + size_t{data[kVirtioNetHeaderSize]} * 8;
  // A buffer of exactly the packet's size, so a read past it is seen.
  const std::vector<uint8_t> packet(data + kVirtioNetHeaderSize + 1, data + size);
  std::vector<std::vector<uint8_t>> segments;
  if (splitSuperSegment(header, packet, maxPacketSize, segments)) {
    std::vector<std::vector<uint8_t>> frames;
    (void)coalesceSegments(segments, 6, frames);
  }
  return 0;
}
