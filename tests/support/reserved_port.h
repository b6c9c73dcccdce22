#pragma once

// Ports for servers that cannot bind port 0 and report what they got
// (mosquitto 2.0 reads "listener 0" as a Unix socket; coturn and a daemon
// started by the GUI take the port they are told).
//
// A port found by binding port 0, closing and handing the number on races
// under `ctest -j`: the kernel hands the same number to the next bind of
// port 0 or to an outgoing connection's source port. A reserved port comes
// from below the kernel's ephemeral range instead, where neither lands, and
// is held by an abstract Unix socket named after it for as long as the
// reservation lives, so two tests of this suite (in any process) never pick
// the same one. The lock dies with its process: a killed test leaves none.
//
// Header only, without the project's libraries: the GUI's tests use it too.

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolvar::testing {

class ReservedPort {
 public:
  // Reserves a loopback port that is free for TCP and UDP now.
  ReservedPort() {
    const auto [low, high] = range();
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto port = static_cast<uint16_t>(pick(random));
      if (!lock(port)) continue;
      if (bindable(port, SOCK_STREAM) && bindable(port, SOCK_DGRAM)) {
        port_ = port;
        return;
      }
      ::close(lock_);
      lock_ = -1;
    }
    throw std::runtime_error("no free port to reserve");
  }
  ~ReservedPort() {
    if (lock_ >= 0) ::close(lock_);
  }
  ReservedPort(ReservedPort&& other) noexcept
      : port_(std::exchange(other.port_, 0)), lock_(std::exchange(other.lock_, -1)) {}
  ReservedPort& operator=(ReservedPort&& other) noexcept {
    if (this != &other) {
      if (lock_ >= 0) ::close(lock_);
      port_ = std::exchange(other.port_, 0);
      lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  // From 10000 up to the start of the ephemeral range (32768 by default).
  static std::pair<int, int> range() {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    if (ephemeralLow <= 10100) throw std::runtime_error("the ephemeral port range leaves no room for test ports");
    return {10000, ephemeralLow - 1};
  }

  bool lock(uint16_t port) {
    lock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lock_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract name: a leading NUL, then the text (not NUL-terminated).
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "tolvar-test-port-%u", port);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(lock_, reinterpret_cast<sockaddr*>(&address), size) == 0) return true;
    ::close(lock_);
    lock_ = -1;
    return false;
  }

  static bool bindable(uint16_t port, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  uint16_t port_ = 0;
  int lock_ = -1;
};

}  // namespace tolvar::testing
