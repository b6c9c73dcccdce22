/*
 * Looks the number up in protobuf's generated enum table, checking it first because
 * MessageType_Name gives an empty string for unknown values.
 */
#include "tolvar/proto/message_type_text.h"

namespace tolvar {

std::string messageTypeText(int type) {
  if (MessageType_IsValid(type)) {
    return MessageType_Name(static_cast<MessageType>(type));
  }
  return std::to_string(type);
}

}  // namespace tolvar
