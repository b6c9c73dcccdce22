// /dev/net/tun with IFF_TUN | IFF_NO_PI: one IP packet per read or write,
// with IFF_VNET_HDR a virtio-net header in front of each once the kernel
// grants offloads.
// A read polls the device together with an eventfd that close() and
// interruptRead() signal, so a pump waiting for the machine's next packet
// ends at once.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "tolvar/log/logger.h"
#include "tolvar/tun/tun_device.h"
#include "tolvar/tun/tun_offload_flags.h"
#include "tolvar/tun/virtio_net_header.h"

namespace tolvar::tun {
namespace {

constexpr size_t kBatch = 64;

// The offloads asked for, most first: a kernel refuses a whole set that
// holds a flag it does not know.
struct OffloadStep {
  unsigned flags;
  std::string_view what;
};
constexpr OffloadStep kOffloadSteps[] = {
    {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN | TUN_F_USO4 | TUN_F_USO6,
     "checksums, TCP and UDP segmentation"},
    {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN, "checksums, TCP segmentation"},
    {TUN_F_CSUM, "checksums"},
};

Error systemError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }
Error closedError() { return Error("TUN device is closed", Errc::closed); }

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, int wake, std::string name, bool offloads)
      : fd_(fd), wake_(wake), name_(std::move(name)), offloads_(offloads) {}
  ~LinuxTun() override { (void)close(); }

  size_t batchSize() const override { return kBatch; }
  bool offloads() const override { return offloads_; }
  const std::string& name() const override { return name_; }

  Result<size_t> mtu() const override {
    int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return systemError("failed to open a socket for the MTU");
    ifreq request{};
    std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    const int result = ioctl(socket, SIOCGIFMTU, &request);
    const int saved = errno;
    ::close(socket);
    errno = saved;
    if (result < 0) return systemError("SIOCGIFMTU");
    return static_cast<size_t>(request.ifr_mtu);
  }

  Result<size_t> read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) return closedError();
    const size_t wanted = std::min(bufs.size(), sizes.size());
    for (;;) {
      size_t taken = 0;
      while (taken < wanted) {
        auto& buffer = bufs[taken];
        if (buffer.size() <= offset) return Error("TUN read buffer has no room after its offset", Errc::invalid);
        const ssize_t got = ::read(fd_, buffer.data() + offset, buffer.size() - offset);
        if (got < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          return systemError("TUN read failed");
        }
        sizes[taken++] = static_cast<size_t>(got);
      }
      if (taken > 0 || wanted == 0) return taken;
      pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return systemError("TUN poll failed");
      if (closing_) return closedError();
      if (waits[1].revents != 0) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        return Error("TUN read interrupted", Errc::cancelled);
      }
      if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Error("TUN device failed", Errc::closed);
    }
  }

  Status write(std::span<const std::vector<uint8_t>> bufs, size_t offset) override {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) return closedError();
    Status result;
    for (const auto& buffer : bufs) {
      if (buffer.size() <= offset) continue;
      if (::write(fd_, buffer.data() + offset, buffer.size() - offset) < 0 && result) {
        result = systemError("TUN write failed");
      }
    }
    return result;
  }

  void interruptRead() override {
    std::shared_lock lock(mutex_);
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  Status close() override {
    if (!closing_.exchange(true)) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return success();
    // Closing the last descriptor removes the interface with its address
    // and routes.
    const int failed = ::close(fd_);
    ::close(wake_);
    fd_ = -1;
    wake_ = -1;
    if (failed != 0) return systemError("failed to close TUN device");
    return success();
  }

 private:
  // Readers and writers share it; close() takes it alone once their waits
  // have been woken.
  std::shared_mutex mutex_;
  int fd_;
  int wake_;
  std::atomic<bool> closing_{false};
  const std::string name_;
  const bool offloads_;
};

// Opens the device with virtio-net headers and asks for the offloads of
// the first step the kernel grants. Returns the step's description, or
// nothing when it grants none (the caller opens a plain device then).
std::optional<std::string_view> askForOffloads(int fd) {
  const int headerSize = static_cast<int>(kVirtioNetHeaderSize);
  if (ioctl(fd, TUNSETVNETHDRSZ, &headerSize) < 0) return std::nullopt;
  for (const auto& step : kOffloadSteps) {
    if (ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(step.flags)) == 0) return step.what;
  }
  return std::nullopt;
}

Result<int> openDevice(std::string_view name, bool withHeaders, ifreq& request) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return systemError("failed to open /dev/net/tun");
  request = ifreq{};
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (withHeaders ? IFF_VNET_HDR : 0));
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    auto error = errno == EPERM ? Error("creating a TUN device needs CAP_NET_ADMIN (run the daemon as root or "
                                        "give its binary that capability)",
                                        Errc::forbidden)
                                : systemError("TUNSETIFF");
    ::close(fd);
    return error;
  }
  return fd;
}

Result<std::unique_ptr<TunDevice>> openTun(std::string_view name, size_t mtu, bool wantOffloads) {
  if (name.empty() || name.size() >= IFNAMSIZ) return errorf(Errc::invalid, "invalid TUN name \"{}\"", name);
  ifreq request{};
  auto opened = openDevice(name, wantOffloads, request);
  if (!opened) return std::move(opened).error();
  int fd = *opened;
  bool offloads = false;
  if (!wantOffloads) log::info("TUN device {} asks for no offloads", request.ifr_name);
  if (wantOffloads) {
    if (auto granted = askForOffloads(fd)) {
      offloads = true;
      log::info("TUN device {} offloads {}", request.ifr_name, *granted);
    } else {
      // Reads would carry headers that ask for nothing: a plain device
      // costs less. Closing the only descriptor removes the interface.
      ::close(fd);
      log::info("TUN device {} has no offloads: the kernel grants none", name);
      opened = openDevice(name, false, request);
      if (!opened) return std::move(opened).error();
      fd = *opened;
    }
  }
  int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket >= 0) {
    ifreq mtuRequest{};
    std::memcpy(mtuRequest.ifr_name, request.ifr_name, IFNAMSIZ);
    mtuRequest.ifr_mtu = static_cast<int>(mtu);
    const int result = ioctl(socket, SIOCSIFMTU, &mtuRequest);
    const int saved = errno;
    ::close(socket);
    if (result < 0) {
      errno = saved;
      auto error = systemError("SIOCSIFMTU");
      ::close(fd);
      return error;
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto error = systemError("eventfd");
    ::close(fd);
    return error;
  }
  return std::unique_ptr<TunDevice>(std::make_unique<LinuxTun>(fd, wake, std::string(request.ifr_name), offloads));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> createTunDevice(std::string_view name, size_t mtu, bool offloads) {
  auto device = openTun(name, mtu, offloads);
  if (!device) return device.error().wrap("Error creating interface: ");
  return device;
}

}  // namespace tolvar::tun
