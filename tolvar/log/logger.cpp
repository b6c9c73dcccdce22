#include "tolvar/log/logger.h"

#include <array>

namespace tolvar::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr size_t kNameWidth = 10;  // level name plus the spaces after it

std::string_view colorOf(Level level) {
  switch (level) {
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: break;
  }
  // Error and every more severe level are red; anything below Debug has no colour.
  return level > Level::Warn ? std::string_view("\x1b[31m") : kReset;
}

std::string nameOf(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return fmt::format("LEVEL({})", static_cast<int>(level));
}

}  // namespace

std::string CustomColorEncoder::EncodeEntry(Level level, std::string_view message) {
  const std::string_view color = colorOf(level);
  const std::string name = nameOf(level);
  const size_t padding = name.size() < kNameWidth ? kNameWidth - name.size() : 0;

  std::string line;
  line.reserve(color.size() + name.size() + padding + message.size() + kReset.size() + 1);
  line.append(color).append(name).append(padding, ' ').append(message).append(kReset).push_back('\n');
  return line;
}

void Logger::text(Level level, std::string_view message) noexcept {
  if (!enabled(level)) return;
  LogSink* sink = sink_.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  try {
    sink->write(CustomColorEncoder::EncodeEntry(level, message));
  } catch (...) {
  }
}

Logger& InitializeLogger() noexcept {
  // Never destroyed: threads that live for the process (SCTP's timers, a
  // connection's last callbacks) may still log while statics are torn down
  // at exit.
  static StdoutSink* stdoutSink = new StdoutSink();
  static Logger* processLogger = new Logger(stdoutSink, Level::Info);
  return *processLogger;
}

Logger& logger() noexcept { return InitializeLogger(); }

namespace {
// Built while the program loads, before main, so the first line of any
// thread finds it ready.
[[maybe_unused]] const Logger& initialized = InitializeLogger();
}  // namespace

}  // namespace tolvar::log
