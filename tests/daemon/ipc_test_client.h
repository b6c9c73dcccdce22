#pragma once

// A client of the daemon's IPC port for tests: raw frames out, whole reply
// frames back, and the few frames the tests send or expect byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvar/proto/tolvar.pb.h"
#include "tolvar/net/tcp.h"
#include "tolvar/wire/frame.h"

namespace tolvar::daemon::testing {

// Header {type: IPC_STOP (17), version: 1}, no body.
inline const std::string kStopFrame{"\x00\x00\x00\x04\x08\x11\x10\x01", 8};
// IPC_ACK (18) with the response "success".
inline const std::string kAckFrame{"\x00\x00\x00\x06\x08\x12\x10\x01\x18\x09\x0a\x07success", 19};

class IpcTestClient {
 public:
  explicit IpcTestClient(uint16_t port) : socket_(*net::TcpSocket::connect("127.0.0.1", port)) {}

  void send(std::string_view bytes) { ASSERT_TRUE(socket_.writeAll(bytes)); }

  // The raw bytes of the next whole reply frame; empty on time-out or close.
  std::string readReply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = net::Clock::now() + timeout;
    for (;;) {
      size_t consumed = 0;
      if (auto frame = wire::decodeFrame(received_, {}, &consumed); frame) {
        std::string reply = received_.substr(0, consumed);
        received_.erase(0, consumed);
        return reply;
      }
      uint8_t buffer[4096];
      auto n = socket_.readSome(buffer, deadline);
      if (!n) return {};
      received_.append(reinterpret_cast<char*>(buffer), *n);
    }
  }

  IpcResponse readResponse(MessageType expected) {
    auto frame = wire::decodeFrame(readReply());
    IpcResponse response;
    EXPECT_TRUE(frame) << "no reply";
    if (!frame) return response;
    EXPECT_TRUE(response.ParseFromString(frame->body));
    EXPECT_EQ(frame->header.type(), expected) << "reply: " << response.response();
    return response;
  }

  IpcStatus readStatus() {
    auto frame = wire::decodeFrame(readReply());
    IpcStatus status;
    EXPECT_TRUE(frame) << "no reply";
    if (!frame) return status;
    EXPECT_EQ(frame->header.type(), IPC_STATUS);
    EXPECT_TRUE(status.ParseFromString(frame->body));
    return status;
  }

  // True when the daemon closed the connection (no data, end of stream).
  bool closedByDaemon(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    uint8_t byte;
    auto n = socket_.readSome({&byte, 1}, net::Clock::now() + timeout);
    return !n && n.error().code() == Errc::closed;
  }

  bool silentFor(std::chrono::milliseconds span) {
    uint8_t byte;
    auto n = socket_.readSome({&byte, 1}, net::Clock::now() + span);
    return !n && n.error().code() == Errc::timeout;
  }

 private:
  net::TcpSocket socket_;
  std::string received_;  // bytes of replies not yet returned
};

}  // namespace tolvar::daemon::testing
