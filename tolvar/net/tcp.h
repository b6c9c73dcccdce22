#pragma once

// Blocking TCP sockets with deadlines, for the loopback IPC port. Every read
// and accept waits at most until its deadline; interrupt() wakes a waiting
// accept or read from another thread so that shutdown never waits out a
// deadline. Writes never raise SIGPIPE.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tolvar/base/result.h"

namespace tolvar::net {

#ifdef _WIN32
using NativeSocket = uintptr_t;
#else
using NativeSocket = int;
#endif

using Clock = std::chrono::steady_clock;

class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(NativeSocket handle) : handle_(handle) {}
  ~TcpSocket() { close(); }
  TcpSocket(TcpSocket&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  static Result<TcpSocket> connect(const std::string& host, uint16_t port);

  bool valid() const noexcept { return handle_ != kInvalid; }
  NativeSocket native() const noexcept { return handle_; }

  // Reads exactly out.size() bytes unless the deadline passes (Errc::timeout),
  // the peer closes (Errc::closed) or the socket fails. `received` tells how
  // many bytes arrived before a failure.
  Status readExact(std::span<uint8_t> out, Clock::time_point deadline, size_t* received = nullptr);
  // Reads what is there (at least one byte), up to out.size().
  Result<size_t> readSome(std::span<uint8_t> out, Clock::time_point deadline);
  // Writes all bytes (one send for a small buffer).
  Status writeAll(std::span<const uint8_t> bytes);
  Status writeAll(std::string_view bytes) {
    return writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // Wakes a read blocked in another thread; later reads see the end of stream.
  void interrupt() noexcept;
  void close() noexcept;

 private:
#ifdef _WIN32
  static constexpr NativeSocket kInvalid = ~uintptr_t{0};
#else
  static constexpr NativeSocket kInvalid = -1;
#endif
  NativeSocket handle_ = kInvalid;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener() { close(); }
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds an IPv4 address ("127.0.0.1") and listens. Port 0 picks a free one.
  // The error text names the address: "listen tcp 127.0.0.1:3000: bind: ...".
  static Result<TcpListener> listen(const std::string& host, uint16_t port);

  // "127.0.0.1:3000".
  std::string localAddress() const;
  uint16_t localPort() const noexcept { return port_; }

  // Errc::timeout when no client came before the deadline, Errc::closed after
  // interrupt() or close().
  Result<TcpSocket> accept(Clock::time_point deadline);

  // Wakes a waiting accept without giving up the handle, which that accept
  // may still be using; close() after the accepting thread has ended.
  void interrupt() noexcept;
  void close() noexcept;

 private:
  TcpSocket socket_;
  std::atomic<bool> interrupted_{false};
  std::string host_;
  uint16_t port_ = 0;
};

// Probes an idle connection so that a peer that vanished without closing is
// noticed (after about idle + interval * count). For connections whose own
// protocol sends no keep-alives.
void enableTcpKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval, int count);

// Ends a connection whose data stays unacknowledged this long, probes
// included (TCP_USER_TIMEOUT; Windows: TCP_MAXRT, in whole seconds).
void setTcpUserTimeout(NativeSocket socket, std::chrono::milliseconds timeout);

// Shuts both directions of a connection down, so that whoever reads or
// writes it next sees it fail, without closing the descriptor under them.
void shutdownSocket(NativeSocket socket);

// The error a socket holds from an asynchronous connect (and clears it), or
// nothing while it is fine or still connecting. A connect nobody listened
// to is Errc::refused.
std::optional<Error> pendingSocketError(NativeSocket socket);

// Once per process: sockets need the platform's network layer started, and a
// write to a closed peer must not raise SIGPIPE.
void initializeNetworking();

}  // namespace tolvar::net
