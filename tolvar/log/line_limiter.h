#pragma once

// Log lines that a remote party can cause (a peer's bad frames, a member's
// broker messages) at most once per source and interval, so that nobody can
// fill this machine's log, the GUI's log view or a journal at its own
// sending rate. The lines held back are counted and the next line of that
// source says how many. Sources are bounded in number and bytes: beyond
// them, new sources share one place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvar::log {

class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineLimiter(Clock::duration interval = std::chrono::seconds(10), size_t maxSources = 256)
      : interval_(interval), maxSources_(maxSources) {}

  // The number of lines of `source` held back since its last one when this
  // line may go out; nothing (and the line is counted) when it may not.
  std::optional<uint64_t> admit(std::string_view source, Clock::time_point now = Clock::now());

  // " (N similar lines suppressed)" for N > 0, else nothing: what a line
  // that goes out appends.
  static std::string suppressedNote(uint64_t suppressed);

 private:
  struct Source {
    Clock::time_point last;
    uint64_t suppressed = 0;
  };

  const Clock::duration interval_;
  const size_t maxSources_;
  std::mutex mutex_;
  std::unordered_map<std::string, Source> sources_;
};

}  // namespace tolvar::log
