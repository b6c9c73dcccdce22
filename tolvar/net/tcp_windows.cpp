/*
 * Implements the TCP sockets and the listener over Winsock, where sockets are SOCKET handles,
 * lengths are ints and errors come from WSAGetLastError(). connect() and listen() start Winsock
 * themselves; code that makes its own socket calls must run initializeNetworking() first. Reads
 * wait in WSAPoll() until an absolute deadline and then receive. A listener waits in short slices
 * and checks an atomic flag between them, since its interrupt() does not touch the socket, whereas
 * a connected socket is interrupted by shutting it down.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "tolvar/net/tcp.h"

// MinGW's headers lack the keep-alive options of Windows 10 1709 and later
// (ws2ipdef.h gives them these values).
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

namespace tolvar::net {
namespace {

// Windows allocates the text, so it is copied before LocalFree() releases it. System messages end
// in a line break, which is stripped so that the text fits inside a longer message. A code without
// a text gives, for example, "socket error 10061".
std::string socketError(int err) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(err), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : fmt::format("socket error {}", err);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// Rounds up so that a fraction of a millisecond still waits. A passed deadline gives 0, a single
// check, because a negative timeout would make WSAPoll() wait without limit.
int remainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

Status waitReadable(SOCKET s, Clock::time_point deadline) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  const int n = WSAPoll(&p, 1, remainingMillis(deadline));
  // A closed or failed connection counts as ready as well; the following recv or accept tells it
  // apart from data.
  if (n > 0) return success();
  if (n == 0) return Error("i/o timeout", Errc::timeout);
  return Error(socketError(WSAGetLastError()));
}

// Accepts a dotted-quad literal only, with no name lookup; other text is Errc::invalid. The port
// goes in as network byte order.
Result<sockaddr_in> ipv4Address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return errorf(Errc::invalid, "invalid IPv4 address \"{}\"", host);
  }
  return addr;
}

}  // namespace

// These options take DWORD values in seconds, apart from the probe count. Failures are ignored, so
// a system without an option keeps its default for it.
void enableTcpKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval, int count) {
  const BOOL on = TRUE;
  const DWORD idleSeconds = static_cast<DWORD>(idle.count());
  const DWORD intervalSeconds = static_cast<DWORD>(interval.count());
  const DWORD probes = static_cast<DWORD>(count);
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&idleSeconds), sizeof(idleSeconds));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&intervalSeconds), sizeof(intervalSeconds));
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof(probes));
}

void setTcpUserTimeout(NativeSocket socket, std::chrono::milliseconds timeout) {
#ifdef TCP_MAXRT
  // TCP_MAXRT counts whole seconds, so the value is rounded up: 1500 ms gives 2499 / 1000 = 2, and
  // 400 ms gives 1 instead of 0.
  const DWORD seconds = static_cast<DWORD>((timeout.count() + 999) / 1000);
  setsockopt(socket, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof(seconds));
#else
  (void)socket;
  (void)timeout;
#endif
}

// Stops traffic both ways without releasing the handle, which its owner still has to close.
void shutdownSocket(NativeSocket socket) { shutdown(socket, SD_BOTH); }

// Reports what SO_ERROR holds, and nullopt when it holds nothing. Reading it clears it, so the
// caller should keep the result. A refused connect gets its own code so callers can tell it from
// other failures.
std::optional<Error> pendingSocketError(NativeSocket socket) {
  if (socket == INVALID_SOCKET) return Error("socket closed", Errc::closed);
  int error = 0;
  int length = sizeof(error);
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return Error(socketError(WSAGetLastError()));
  }
  if (error == 0) return std::nullopt;
  return Error(socketError(error), error == WSAECONNREFUSED ? Errc::refused : Errc::failed);
}

void initializeNetworking() {
  static std::once_flag once;
  // Winsock calls fail until WSAStartup() has run. call_once makes concurrent first callers wait
  // until it is done, so calling this repeatedly costs little.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Releases the current socket, then takes over the other's handle and leaves kInvalid there, so
// two objects never close the same one. The self check keeps a self-move from closing the socket.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

Result<TcpSocket> TcpSocket::connect(const std::string& host, uint16_t port) {
  // Must come before the socket is created, as a caller may not have started Winsock yet.
  initializeNetworking();
  auto addr = ipv4Address(host, port);
  if (!addr) return std::move(addr).error();
  // Ownership passes to TcpSocket at once, so the error returns below do not close the handle by
  // hand.
  TcpSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!socket.valid()) return Error(socketError(WSAGetLastError()));
  if (::connect(socket.handle_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return errorf("dial tcp {}:{}: connect: {}", host, port, socketError(WSAGetLastError()));
  }
  // Without Nagle's algorithm, small messages are sent without waiting for acknowledgements.
  const BOOL one = TRUE;
  setsockopt(socket.handle_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  return socket;
}

// Repeats readSome() with one shared deadline until the buffer is full. received, if given, gets
// the bytes stored so far even when the result is an error, so a caller can tell a clean end (0)
// from a cut-off message.
Status TcpSocket::readExact(std::span<uint8_t> out, Clock::time_point deadline, size_t* received) {
  size_t got = 0;
  Status status;
  while (got < out.size()) {
    auto r = readSome(out.subspan(got), deadline);
    if (!r) {
      status = std::move(r).error();
      break;
    }
    got += *r;
  }
  if (received != nullptr) *received = got;
  return status;
}

Result<size_t> TcpSocket::readSome(std::span<uint8_t> out, Clock::time_point deadline) {
  if (!valid()) return Error("use of closed network connection", Errc::closed);
  // Returning here keeps an empty buffer from looking like the end of the stream, which recv()
  // also reports as 0.
  if (out.empty()) return size_t{0};
  if (auto w = waitReadable(handle_, deadline); !w) return std::move(w).error();
  // recv() takes an int length. For a 3 GiB buffer this asks for at most 2147483647 bytes, and
  // readExact() fetches the rest in further rounds.
  const int want = out.size() > INT32_MAX ? INT32_MAX : static_cast<int>(out.size());
  const int n = ::recv(handle_, reinterpret_cast<char*>(out.data()), want, 0);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return Error("EOF", Errc::closed);
  const int err = WSAGetLastError();
  return Error(socketError(err), err == WSAECONNRESET ? Errc::closed : Errc::failed);
}

Status TcpSocket::writeAll(std::span<const uint8_t> bytes) {
  if (!valid()) return Error("use of closed network connection", Errc::closed);
  while (!bytes.empty()) {
    // Larger buffers go out in several calls, as send() also takes an int. It may accept fewer
    // bytes than offered; the loop goes on with the remainder.
    const int chunk = bytes.size() > INT32_MAX ? INT32_MAX : static_cast<int>(bytes.size());
    const int n = ::send(handle_, reinterpret_cast<const char*>(bytes.data()), chunk, 0);
    // A failed send is reported as Errc::closed whatever its cause; the message keeps the system's
    // reason.
    if (n == SOCKET_ERROR) return Error(socketError(WSAGetLastError()), Errc::closed);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return success();
}

// Ends a read in progress on another thread while the handle stays valid; close() should wait
// until that thread is done.
void TcpSocket::interrupt() noexcept {
  if (valid()) ::shutdown(handle_, SD_BOTH);
}

void TcpSocket::close() noexcept {
  // Sockets need closesocket() here. Clearing the handle in the same step makes a repeated close()
  // harmless.
  if (valid()) ::closesocket(std::exchange(handle_, kInvalid));
}

// The interrupt flag stays behind with the old object, so a listener should reach its final place
// before threads use it.
TcpListener::TcpListener(TcpListener&& other) noexcept
    : socket_(std::move(other.socket_)), host_(std::move(other.host_)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  socket_ = std::move(other.socket_);
  host_ = std::move(other.host_);
  port_ = other.port_;
  return *this;
}

Result<TcpListener> TcpListener::listen(const std::string& host, uint16_t port) {
  initializeNetworking();
  const auto fail = [&](const char* step, int err) {
    return errorf("listen tcp {}:{}: {}: {}", host, port, step, socketError(err));
  };
  auto addr = ipv4Address(host, port);
  if (!addr) return std::move(addr).error();

  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail("socket", WSAGetLastError());
  TcpListener listener;
  listener.socket_ = TcpSocket(s);
  // No other process may bind the port beside us (SO_REUSEADDR would let one).
  const BOOL one = TRUE;
  // Has to be set before bind() to take effect.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof(one));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return fail("bind", WSAGetLastError());
  if (::listen(s, SOMAXCONN) != 0) return fail("listen", WSAGetLastError());

  // Reads back the bound address, since a request for port 0 lets the system choose the port.
  sockaddr_in bound{};
  int length = sizeof(bound);
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
  listener.host_ = host;
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

std::string TcpListener::localAddress() const { return fmt::format("{}:{}", host_, port_); }

Result<TcpSocket> TcpListener::accept(Clock::time_point deadline) {
  const SOCKET s = socket_.native();
  if (s == INVALID_SOCKET) return Error("use of closed network connection", Errc::closed);
  // Windows wakes a waiting poll only by closing the socket, and closing it
  // under this thread would let the handle be reused meanwhile. interrupt()
  // therefore only sets a flag, seen within one slice of the wait.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    if (interrupted_.load(std::memory_order_acquire)) return Error("use of closed network connection", Errc::closed);
    // (std::min) in parentheses: windows.h may define a min macro.
    const auto sliceEnd = (std::min)(deadline, Clock::now() + kSlice);
    auto w = waitReadable(s, sliceEnd);
    if (w) break;
    // A slice that merely ran out goes round again; a real error, or a timeout at the caller's
    // deadline, is returned.
    if (w.error().code() != Errc::timeout || Clock::now() >= deadline) return std::move(w).error();
  }
  const SOCKET client = ::accept(s, nullptr, nullptr);
  if (client == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    // These codes mean that the listening socket was closed or made unusable under the call, so
    // they are reported as closed.
    if (err == WSAEINTR || err == WSAENOTSOCK || err == WSAEINVAL) {
      return Error("use of closed network connection", Errc::closed);
    }
    return errorf("accept tcp {}: {}", localAddress(), socketError(err));
  }
  const BOOL one = TRUE;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  return TcpSocket(client);
}

// accept() notices this within about 100 ms. Call close() after the accepting thread has returned,
// as it still uses the handle until then.
void TcpListener::interrupt() noexcept { interrupted_.store(true, std::memory_order_release); }

void TcpListener::close() noexcept { socket_.close(); }

}  // namespace tolvar::net
