/*
 * Takes the place of the logger's sink while an instance lives and keeps a copy of each line it is
 * given. Logging threads enter through write(), which appends under the mutex and wakes waiters;
 * the test's thread reads through the query methods, which take the same mutex. Instances that
 * overlap must be destroyed in reverse order, as each puts back the sink it found.
 */
#pragma once

// Captures the process-wide logger's lines for the life of a test.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tolvar/log/logger.h"

namespace tolvar::testing {

class CapturedLog final : public log::LogSink {
 public:
  CapturedLog() : previous_(log::logger().setSink(this)) {}
  ~CapturedLog() override { log::logger().setSink(previous_); }

  void write(std::string_view line) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Lines without colour sequences and line feed: "INFO      Started ...".
  std::vector<std::string> plainLines() const;

  bool contains(std::string_view text) const;

  // Waits until a line contains `text`.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` lines contain `text`.
  bool waitForCount(std::string_view text, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // How many lines contain `text`.
  size_t count(std::string_view text) const;

 private:
  log::LogSink* previous_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Drops each escape sequence up to its final byte, a character from '@' to '~':
// "\x1b[32mINFO\x1b[0m\n" becomes "INFO". The loop's own ++i steps over that final byte.
inline std::string stripAnsi(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      continue;
    }
    out.push_back(line[i]);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::vector<std::string> CapturedLog::plainLines() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) out.push_back(stripAnsi(line));
  return out;
}

// Searches the raw lines, so a text that spans a colour change is not found.
inline bool CapturedLog::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

inline bool CapturedLog::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before the first sleep, so a line that came earlier counts; on
  // time-out its last value is returned.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

inline size_t CapturedLog::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // A line counts once, however often it holds the text.
  for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

inline bool CapturedLog::waitForCount(std::string_view text, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n >= count;
  });
}

}  // namespace tolvar::testing
