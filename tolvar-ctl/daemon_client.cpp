/*
 * Speaks to the daemon over TCP: each request opens its own connection, writes one frame and reads
 * until an answer of a wanted type arrives. Both public functions go through exchange and then
 * decode the body by the type of the frame that came back. A refusal is a value for sendCommand
 * but an error for requestStatus, so callers handle it differently.
 */
#include "tolvar-ctl/daemon_client.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "tolvar/net/tcp.h"
#include "tolvar/wire/frame.h"

namespace tolvar::ctl {

namespace {

// Sends one frame and returns the first answer of one of the `wanted` types.
Result<wire::Frame> exchange(const std::string& host, uint16_t port, MessageType type,
                             const google::protobuf::MessageLite& body, std::initializer_list<MessageType> wanted,
                             std::chrono::milliseconds timeout) {
  auto socket = net::TcpSocket::connect(host, port);
  if (!socket) return std::move(socket).error().wrap("no daemon on " + host + ":" + std::to_string(port) + ": ");
  auto frame = wire::encodeFrame(type, body);
  if (!frame) return std::move(frame).error();
  if (auto s = socket->writeAll(*frame); !s) return s.error().wrap("sending the command failed: ");

  // The clock starts once the command is written. One deadline covers all reads, so frames of
  // other types don't extend the wait.
  const auto deadline = net::Clock::now() + timeout;
  wire::FrameDecoder decoder;
  std::array<uint8_t, 4096> buffer{};
  while (true) {
    // An error means malformed bytes; an empty result means the frame is still incomplete and more
    // must be read.
    auto next = decoder.next();
    if (!next) return std::move(next).error().wrap("the daemon's answer: ");
    if (*next) {
      // Goes back to the decoder, not the socket: the last read may have brought several frames.
      if (std::ranges::find(wanted, (**next).header.type()) == wanted.end()) continue;
      return std::move(**next);
    }
    auto read = socket->readSome(buffer, deadline);
    if (!read) return std::move(read).error().wrap("no answer from the daemon: ");
    if (*read == 0) return Error("no answer from the daemon: it closed the connection");
    decoder.feed(std::span<const uint8_t>(buffer.data(), *read));
  }
}

}  // namespace

Result<DaemonAnswer> sendCommand(const std::string& host, uint16_t port, MessageType type,
                                 const google::protobuf::MessageLite& body, std::chrono::milliseconds timeout) {
  auto answer = exchange(host, port, type, body, {IPC_ACK, IPC_NACK}, timeout);
  if (!answer) return std::move(answer).error();
  IpcResponse response;
  if (auto s = wire::decodeBody(answer->body, response); !s) return s.error().wrap("the daemon's answer: ");
  return DaemonAnswer{answer->header.type() == IPC_ACK, response.response()};
}

Result<IpcStatus> requestStatus(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  auto answer = exchange(host, port, IPC_STATUS_REQUEST, IpcStatusRequest(), {IPC_STATUS, IPC_NACK}, timeout);
  if (!answer) return std::move(answer).error();
  // A refusal carries an IpcResponse, not an IpcStatus, so the type must be checked before the
  // body is decoded.
  if (answer->header.type() == IPC_NACK) {
    IpcResponse response;
    if (auto s = wire::decodeBody(answer->body, response); !s) return s.error().wrap("the daemon's answer: ");
    return Error(response.response(), Errc::forbidden);
  }
  IpcStatus status;
  if (auto s = wire::decodeBody(answer->body, status); !s) return s.error().wrap("the daemon's status: ");
  return status;
}

}  // namespace tolvar::ctl
