#pragma once

// The process-wide logger: one coloured line per entry on standard output,
//   ESC[32mINFO      Started daemon on 127.0.0.1:3000ESC[0m\n
// with no timestamp and no fields. The GUI reads this output through a pipe,
// so every line goes out in a single write(2), never through stdio buffers,
// and lines of different threads never interleave. Debug entries are dropped
// before their message is formatted.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tolvar::log {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// Where finished lines go. write() receives one whole line and must emit it
// in one piece; it never throws.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) noexcept = 0;
};

// Standard output of the process, one system call per line (the platform
// file implements it).
// Lines longer than a pipe's atomic write (an error carrying a long HTTP
// body) take several writes; one lock keeps each line whole.
class StdoutSink final : public LogSink {
 public:
  void write(std::string_view line) noexcept override;

 private:
  std::mutex mutex_;
};

// The line formatter. Fields are not part of this format, so only the level
// and the message shape the line.
class CustomColorEncoder {
 public:
  static std::string EncodeEntry(Level level, std::string_view message);
};

class Logger {
 public:
  explicit Logger(LogSink* sink, Level minimum = Level::Info) : sink_(sink), minimum_(minimum) {}

  bool enabled(Level level) const noexcept { return level >= minimum_.load(std::memory_order_relaxed); }
  void setMinimumLevel(Level level) noexcept { minimum_.store(level, std::memory_order_relaxed); }

  // Replaces the destination and returns the previous one; the caller keeps
  // every sink alive while any thread may still log to it.
  LogSink* setSink(LogSink* sink) noexcept { return sink_.exchange(sink); }

  // A message that is already text (it is not a template).
  void text(Level level, std::string_view message) noexcept;

  template <typename... Args>
  void write(Level level, fmt::format_string<Args...> format, Args&&... args) noexcept {
    if (!enabled(level)) return;
    try {
      text(level, fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
      // Formatting only throws on allocation failure; a log line is not
      // worth ending the process for.
    }
  }

 private:
  std::atomic<LogSink*> sink_;
  std::atomic<Level> minimum_;
};

// The process-wide logger, writing to standard output at level Info. It
// exists before main runs and lives until the process ends.
Logger& logger() noexcept;
Logger& InitializeLogger() noexcept;

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) noexcept {
  logger().write(Level::Debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) noexcept {
  logger().write(Level::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) noexcept {
  logger().write(Level::Warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) noexcept {
  logger().write(Level::Error, format, std::forward<Args>(args)...);
}

}  // namespace tolvar::log
