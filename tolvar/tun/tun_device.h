#pragma once

// The TUN device the client tunnel reads the machine's outbound packets from
// and writes received packets into: a Linux tun interface or a Wintun
// adapter behind one interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::tun {

// The adapter's name. It must contain "tolvar": the rtc stack never gathers
// ICE candidates on such an interface, so tethers never run inside the
// tunnel they carry.
inline constexpr std::string_view kAdapterName = "tolvar";
inline constexpr size_t kMtu = 1500;

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Packets per read or write.
  virtual size_t batchSize() const = 0;
  // Whether every read and write carries a virtio-net header in front of
  // its packet: the kernel then hands over TCP and UDP super-segments of up
  // to 64 KiB and checksums left undone, and takes super-segments written
  // (see gso_segmenter.h and gro_coalescer.h).
  virtual bool offloads() const { return false; }
  virtual Result<size_t> mtu() const = 0;
  // The interface's name as the system knows it.
  virtual const std::string& name() const = 0;

  // Reads up to bufs.size() packets, packet i into bufs[i] from `offset` on
  // with its length in sizes[i]; waits until at least one packet is there.
  // Fails with Errc::closed once the device is closed (also a read that is
  // waiting when close() runs).
  virtual Result<size_t> read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // Writes each buffer's bytes from `offset` on as one packet.
  virtual Status write(std::span<const std::vector<uint8_t>> bufs, size_t offset) = 0;
  // Makes the read that waits now, or else the next one, end with
  // Errc::cancelled, leaving the device open: a pump for an anchor that
  // ended stops, and one for its successor takes over the same interface.
  virtual void interruptRead() = 0;
  // Ends every read and removes the interface. Idempotent.
  virtual Status close() = 0;
};

// The largest packet an offloading device reads or takes (IPv4's total
// length and IPv6's payload length end there), header aside.
inline constexpr size_t kLargestSuperSegment = 40 + 0xffff;

// Whether a device asks the kernel for offloads: yes, unless the
// environment's TOLVAR_TUN_OFFLOADS is "0" (for comparing both ways).
bool offloadsWanted();

// Creates the adapter `name` with the given MTU. Linux: needs CAP_NET_ADMIN;
// with `offloads` it asks for checksum and segmentation offloads as far as
// the kernel grants them, and opens a plain device where it grants none.
// Failures read "Error creating interface: ..." (or, for Wintun's packet
// session, "Error starting session: ...").
Result<std::unique_ptr<TunDevice>> createTunDevice(std::string_view name, size_t mtu,
                                                   bool offloads = offloadsWanted());

}  // namespace tolvar::tun
