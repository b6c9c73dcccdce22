#pragma once

// One command to the daemon's IPC port and its answer.

#include <chrono>
#include <cstdint>
#include <string>

#include "tolvar/base/result.h"
#include "tolvar/proto/tolvar.pb.h"

namespace tolvar::ctl {

struct DaemonAnswer {
  bool acknowledged = false;  // IPC_ACK; IPC_NACK otherwise
  std::string text;           // the daemon's "success" or its error
};

// Sends `type` with `body` and waits up to `timeout` for IPC_ACK or
// IPC_NACK. No connection, no answer in time or a malformed answer are
// errors.
Result<DaemonAnswer> sendCommand(const std::string& host, uint16_t port, MessageType type,
                                 const google::protobuf::MessageLite& body, std::chrono::milliseconds timeout);

// Asks for the daemon's status. A refusal (IPC_NACK) is an error with the
// daemon's text.
Result<IpcStatus> requestStatus(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tolvar::ctl
