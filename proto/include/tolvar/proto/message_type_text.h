#pragma once

#include <string>

#include <fmt/format.h>

#include "tolvar/proto/tolvar.pb.h"

namespace tolvar {

// The name of a message type as log lines print it ("IPC_START"); a number
// outside the table prints as its decimal value.
std::string messageTypeText(int type);

}  // namespace tolvar

template <>
struct fmt::formatter<tolvar::MessageType> : fmt::formatter<std::string> {
  auto format(tolvar::MessageType type, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(tolvar::messageTypeText(type), ctx);
  }
};
