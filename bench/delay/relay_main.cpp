// tolvar-delay-relay: holds every packet routed into its TUN device for a
// fixed time and then writes it back into the kernel, which routes it on.
// A bench tool for links with delay where the kernel has no netem: the hub
// of the demo's namespaces sends what it forwards between its bridges
// through the device (bench/delay/delay-relay.sh sets the routes up).
//   tolvar-delay-relay --device NAME --delay MS [--ring-mib N]
// Prints one line when the device is there, and its counts when it ends
// (SIGTERM, SIGINT).
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/delay/delay_ring.h"
#include "bench/delay/relay_tun.h"

namespace tolvar::bench {
namespace {

// Reads between two looks at what is due: enough to empty the device's
// queue in a few rounds, few enough that a release is not held up behind a
// long burst.
constexpr int kReadBatch = 64;

struct Options {
  std::string device;
  long delayMs = -1;
  long ringMib = 64;
};

struct Counts {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;      // the ring was full
  uint64_t writeErrors = 0;  // the kernel refused a packet written back
};

int64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return false;
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    char* end = nullptr;
    if (arg == "--device") {
      options.device = value;
    } else if (arg == "--delay") {
      options.delayMs = std::strtol(value, &end, 10);
      if (*end != '\0' || options.delayMs < 0 || options.delayMs > 60'000) return false;
    } else if (arg == "--ring-mib") {
      options.ringMib = std::strtol(value, &end, 10);
      if (*end != '\0' || options.ringMib < 1 || options.ringMib > 4096) return false;
    } else {
      return false;
    }
  }
  return !options.device.empty() && options.delayMs >= 0;
}

// The signals that end the relay, as a descriptor to poll beside the device.
int stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

void release(int fd, DelayRing& ring, int64_t now, Counts& counts) {
  while (auto packet = ring.front()) {
    if (packet->dueNs > now) return;
    if (::write(fd, packet->bytes.data(), packet->bytes.size()) < 0) {
      ++counts.writeErrors;
    } else {
      ++counts.packets;
      counts.bytes += packet->bytes.size();
    }
    ring.pop();
  }
}

// Reads what the device has, up to a batch; false when the device failed.
// `drained` says whether its queue is now empty.
bool take(int fd, DelayRing& ring, int64_t delayNs, std::vector<std::byte>& scratch, Counts& counts, bool& drained) {
  drained = false;
  for (int i = 0; i < kReadBatch; ++i) {
    auto reserved = ring.reserve(kLargestRead);
    const bool full = !reserved;
    std::span<std::byte> room = full ? std::span(scratch) : *reserved;  // full: read it all the same, to drop it
    ssize_t got = ::read(fd, room.data(), room.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        drained = true;
        return true;
      }
      return false;
    }
    if (full) {
      ++counts.dropped;
      continue;
    }
    ring.commit(static_cast<size_t>(got), nowNs() + delayNs);
  }
  return true;
}

int run(const Options& options) {
  auto tun = openRelayTun(options.device);
  if (!tun) {
    fmt::print(stderr, "tolvar-delay-relay: {}\n", tun.error());
    return 1;
  }
  const int fd = tun->fd;
  const int signals = stopSignals();
  if (signals < 0) {
    fmt::print(stderr, "tolvar-delay-relay: cannot watch for signals: {}\n", std::strerror(errno));
    return 1;
  }
  // Wake-ups as close to a release time as the kernel can: its default
  // slack (50 us) is noise beside a delay of milliseconds, but costs
  // nothing to avoid.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  DelayRing ring(static_cast<size_t>(options.ringMib) << 20);
  std::vector<std::byte> scratch(kLargestRead);
  const int64_t delayNs = options.delayMs * 1'000'000;
  Counts counts;
  fmt::print("delay relay on {}: {} ms, ring {} MiB, offloads {}\n", options.device, options.delayMs, options.ringMib,
             tun->offloads ? "on" : "off");
  std::fflush(stdout);

  int status = 0;
  for (;;) {
    release(fd, ring, nowNs(), counts);
    bool drained = false;
    if (!take(fd, ring, delayNs, scratch, counts, drained)) {
      fmt::print(stderr, "tolvar-delay-relay: reading {} failed: {}\n", options.device, std::strerror(errno));
      status = 1;
      break;
    }
    if (!drained) continue;
    timespec wait{};
    timespec* timeout = nullptr;  // nothing held: until a packet comes
    if (auto next = ring.front()) {
      const int64_t left = next->dueNs - nowNs();
      if (left <= 0) continue;
      wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      timeout = &wait;
    }
    pollfd watched[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::ppoll(watched, 2, timeout, nullptr) < 0 && errno != EINTR) {
      status = 1;
      break;
    }
    if (watched[1].revents & POLLIN) break;
  }
  fmt::print("delay relay on {}: forwarded {} packets ({} bytes), dropped {} (ring full), {} refused\n",
             options.device, counts.packets, counts.bytes, counts.dropped, counts.writeErrors);
  std::fflush(stdout);
  ::close(signals);
  ::close(fd);
  return status;
}

}  // namespace
}  // namespace tolvar::bench

int main(int argc, char** argv) {
  tolvar::bench::Options options;
  if (!tolvar::bench::parse(argc, argv, options)) {
    std::fputs("usage: tolvar-delay-relay --device NAME --delay MS [--ring-mib N]\n", stderr);
    return 2;
  }
  return tolvar::bench::run(options);
}
