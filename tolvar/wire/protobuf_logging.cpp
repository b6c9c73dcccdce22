/*
 * Hands protobuf's log messages to the program's logger through one process-wide handler.
 */
#include "tolvar/wire/protobuf_logging.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "tolvar/log/logger.h"

namespace tolvar::wire {
namespace {

void toOurLog(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  if (level >= google::protobuf::LOGLEVEL_FATAL) {
    log::error("protobuf: {}", message);
    return;
  }
  log::debug("protobuf: {}", message);
}

}  // namespace

void routeProtobufLogging() {
  // Threads may call this at the same time; call_once makes the others wait until the handler is
  // set.
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&toOurLog); });
}

}  // namespace tolvar::wire
