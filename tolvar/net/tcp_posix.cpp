/*
 * Implements IPv4 TCP sockets and a listener over the POSIX socket calls, with some Linux options.
 * Reads and accepts first wait in poll() until an absolute deadline, so a restarted wait never
 * extends it, and then make the actual call. Failures come back as Error values, with Errc::closed
 * marking a connection that has ended. interrupt() shuts a socket down to wake a thread waiting on
 * it, while close() gives up the descriptor, so a stop should interrupt, join the thread and then
 * close.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "tolvar/net/tcp.h"

namespace tolvar::net {
namespace {

std::string systemError(int err) { return std::strerror(err); }

// Rounds up, so 0.4 ms left becomes 1 and not a zero timeout that ends the wait early. A passed
// deadline gives 0, because poll() takes a negative timeout as "no limit".
int remainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Waits until the socket is readable. Errc::timeout at the deadline.
Status waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, remainingMillis(deadline));
    // A hang-up or a socket error also makes n positive; the recv or accept that follows reports
    // which it was.
    if (n > 0) return success();
    if (n == 0) return Error("i/o timeout", Errc::timeout);
    // After a signal the loop waits again with the time left recomputed, so signals do not
    // lengthen the wait.
    if (errno != EINTR) return Error(systemError(errno));
  }
}

// Takes dotted-quad text only and resolves no names: "localhost" ends as Errc::invalid. The port
// is stored in network byte order, 9464 as the bytes 24 F8.
Result<sockaddr_in> ipv4Address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return errorf(Errc::invalid, "invalid IPv4 address \"{}\"", host);
  }
  return addr;
}

}  // namespace

// With idle 30 s, interval 10 s and count 3, a silent dead peer is noticed after about 30 + 3 * 10
// = 60 s. The options are best effort: a refused one is not reported.
void enableTcpKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval, int count) {
  const int on = 1;
  const int idleSeconds = static_cast<int>(idle.count());
  const int intervalSeconds = static_cast<int>(interval.count());
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds));
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(intervalSeconds));
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

// Bounds how long sent data may stay unacknowledged before the kernel drops the connection;
// keep-alive probes cover the idle case.
void setTcpUserTimeout(NativeSocket socket, std::chrono::milliseconds timeout) {
  const unsigned milliseconds = static_cast<unsigned>(timeout.count());
  ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof(milliseconds));
}

// Ends both directions but leaves the descriptor open, so whoever owns it must still close it.
void shutdownSocket(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

// Meant for a socket whose connect has at least begun: a fresh one is also in TCP_CLOSE with no
// round trip and would be reported as refused.
std::optional<Error> pendingSocketError(NativeSocket socket) {
  if (socket < 0) return Error("socket closed", Errc::closed);
  int error = 0;
  socklen_t length = sizeof(error);
  // Reading SO_ERROR also clears it, so a second call may no longer see the same error here.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Error(systemError(errno));
  if (error == ECONNREFUSED) return Error(systemError(error), Errc::refused);
  if (error != 0) return Error(systemError(error));
  // A reset that arrived after the connect completed leaves no pending
  // error once a library has read it; the connection state still tells.
  tcp_info info{};
  socklen_t infoLength = sizeof(info);
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0 && info.tcpi_state == TCP_CLOSE) {
    // No round trip measured: the handshake never completed, the host
    // answered the connect with a reset (someone else read the refusal).
    if (info.tcpi_rtt == 0) return Error(systemError(ECONNREFUSED), Errc::refused);
    return Error("connection reset by peer", Errc::closed);
  }
  return std::nullopt;
}

// With SIGPIPE ignored, a write to a connection the peer has closed fails with EPIPE instead of
// ending the process. The setting is process-wide.
void initializeNetworking() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Closes the socket held so far before taking the other's. Without the self check, a self-move
// would close the very handle it should keep.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

Result<TcpSocket> TcpSocket::connect(const std::string& host, uint16_t port) {
  auto addr = ipv4Address(host, port);
  if (!addr) return std::move(addr).error();
  // TcpSocket owns the descriptor from here on, so the returns below need no close of their own.
  // SOCK_CLOEXEC keeps it out of programs started by exec.
  TcpSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Error(systemError(errno));
  for (;;) {
    if (::connect(socket.handle_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    if (errno == EINTR) continue;
    return errorf("dial tcp {}:{}: connect: {}", host, port, systemError(errno));
  }
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
  // acknowledged.
  const int one = 1;
  ::setsockopt(socket.handle_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return socket;
}

// One deadline covers the whole buffer. The count is stored on failure too: if 10 bytes are wanted
// and the peer closes after 4, received is 4 and the status is the Errc::closed error from
// readSome().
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
  // A recv of zero bytes returns 0, which would be mistaken below for the end of the stream.
  if (out.empty()) return size_t{0};
  for (;;) {
    if (auto w = waitReadable(handle_, deadline); !w) return std::move(w).error();
    const ssize_t n = ::recv(handle_, out.data(), out.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error("EOF", Errc::closed);
    // Readiness is only a hint; if nothing is there after all, wait again under the same deadline.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Error(systemError(errno), errno == ECONNRESET ? Errc::closed : Errc::failed);
  }
}

// send() may take part of the data: of 1000 bytes it might accept 600, and the next round sends
// the remaining 400. On an error the caller does not learn how many went out.
Status TcpSocket::writeAll(std::span<const uint8_t> bytes) {
  if (!valid()) return Error("use of closed network connection", Errc::closed);
  while (!bytes.empty()) {
    const ssize_t n = ::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(systemError(errno), errno == EPIPE || errno == ECONNRESET ? Errc::closed : Errc::failed);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return success();
}

// Wakes a thread blocked in readSome(), yet keeps the descriptor number reserved, so it cannot be
// reused for something else under that thread.
void TcpSocket::interrupt() noexcept {
  if (valid()) ::shutdown(handle_, SHUT_RDWR);
}

void TcpSocket::close() noexcept {
  // The handle is cleared as it is closed, so a second call does nothing and cannot close a number
  // since given to another file.
  if (valid()) ::close(std::exchange(handle_, kInvalid));
}

// interrupted_ is not carried over, so move a listener before other threads can interrupt it.
TcpListener::TcpListener(TcpListener&& other) noexcept
    : socket_(std::move(other.socket_)), host_(std::move(other.host_)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  socket_ = std::move(other.socket_);
  host_ = std::move(other.host_);
  port_ = other.port_;
  return *this;
}

Result<TcpListener> TcpListener::listen(const std::string& host, uint16_t port) {
  // The error number is passed in as an argument, read before building the message can change
  // errno.
  const auto fail = [&](const char* step, int err) {
    return errorf("listen tcp {}:{}: {}: {}", host, port, step, systemError(err));
  };
  auto addr = ipv4Address(host, port);
  if (!addr) return std::move(addr).error();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  TcpListener listener;
  listener.socket_ = TcpSocket(fd);
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
  // on Linux it never lets a second listener share the port.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return fail("bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", errno);

  // With port 0 the kernel picks a free port; asking for the bound address makes port_ the real
  // one.
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  listener.host_ = host;
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

std::string TcpListener::localAddress() const { return fmt::format("{}:{}", host_, port_); }

Result<TcpSocket> TcpListener::accept(Clock::time_point deadline) {
  const int fd = socket_.native();
  // The flag catches an interrupt() that came before this call; one that comes during the wait is
  // noticed through the shutdown.
  if (fd < 0 || interrupted_.load(std::memory_order_acquire)) {
    return Error("use of closed network connection", Errc::closed);
  }
  for (;;) {
    if (auto w = waitReadable(fd, deadline); !w) return std::move(w).error();
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return TcpSocket(client);
    }
    // ECONNABORTED means a client gave up while queued; the listener itself still works, so keep
    // waiting.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    // A listener shut down by interrupt() fails with EINVAL.
    if (errno == EINVAL) return Error("use of closed network connection", Errc::closed);
    return errorf("accept tcp {}: {}", localAddress(), systemError(errno));
  }
}

void TcpListener::interrupt() noexcept {
  // The flag is set before the shutdown wakes the waiter, so a later accept() is refused at once.
  interrupted_.store(true, std::memory_order_release);
  socket_.interrupt();
}

void TcpListener::close() noexcept { socket_.close(); }

}  // namespace tolvar::net
