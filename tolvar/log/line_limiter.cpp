/*
 * Decides per source whether a log line may go out now. The lookup uses the shortened source; a
 * full table is first pruned, then falls back to one shared entry. The line is then either
 * counted, or let through with the held count for suppressedNote.
 */
#include "tolvar/log/line_limiter.h"

#include <fmt/format.h>

namespace tolvar::log {
namespace {

// A source is named by at most this many bytes of it.
constexpr size_t kMaxSourceBytes = 64;
// Where sources beyond the bound share their lines.
constexpr std::string_view kOthers = "\x01others";

}  // namespace

std::optional<uint64_t> LineLimiter::admit(std::string_view source, Clock::time_point now) {
  source = source.substr(0, kMaxSourceBytes);
  std::lock_guard lock(mutex_);
  auto found = sources_.find(std::string(source));
  if (found == sources_.end()) {
    if (sources_.size() >= maxSources_) {
      // Entries that still hold a count stay, since erasing them would lose it.
      std::erase_if(sources_, [&](const auto& entry) {
        return now - entry.second.last >= interval_ && entry.second.suppressed == 0;
      });
    }
    if (sources_.size() >= maxSources_) {
      found = sources_.find(std::string(kOthers));
      // A fresh shared entry falls through to return 0; it can take the table one past
      // maxSources_.
      if (found == sources_.end()) found = sources_.emplace(std::string(kOthers), Source{now, 0}).first;
      else if (now - found->second.last < interval_) {
        ++found->second.suppressed;
        return std::nullopt;
      }
    } else {
      sources_.emplace(std::string(source), Source{now, 0});
      return 0;
    }
  } else if (now - found->second.last < interval_) {
    ++found->second.suppressed;
    return std::nullopt;
  }
  const uint64_t held = found->second.suppressed;
  found->second = Source{now, 0};
  return held;
}

std::string LineLimiter::suppressedNote(uint64_t suppressed) {
  if (suppressed == 0) return {};
  return fmt::format(" ({} similar lines suppressed)", suppressed);
}

}  // namespace tolvar::log
