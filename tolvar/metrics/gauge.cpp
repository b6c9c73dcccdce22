/*
 * Names gauges and keeps a mutex-guarded list of pointers to them. The registry does not own the
 * gauges, so each must outlive its registration and any use of a list obtained from gauges().
 */
#include "tolvar/metrics/gauge.h"

#include <algorithm>

namespace tolvar::metrics {
namespace {

// An empty namespace adds no underscore: "a1" and "tethers" give "a1_tethers", "" and "tethers"
// give "tethers".
std::string fullName(std::string_view nameSpace, std::string_view name) {
  if (nameSpace.empty()) return std::string(name);
  std::string full(nameSpace);
  full.append("_").append(name);
  return full;
}

}  // namespace

Gauge::Gauge(std::string_view nameSpace, std::string_view name, std::string help)
    : name_(fullName(nameSpace, name)), baseName_(name), help_(std::move(help)) {}

bool isValidMetricName(std::string_view name) noexcept {
  if (name.empty()) return false;
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Digits count only after the first character: "a1_tethers" passes, "1a_tethers" does not.
  if (!isLetter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return isLetter(c) || isDigit(c); });
}

Status Registry::add(Gauge& gauge) {
  if (!isValidMetricName(gauge.name())) {
    return errorf(Errc::invalid, "descriptor Desc{{fqName: \"{}\"}} is invalid: \"{}\" is not a valid metric name",
                  gauge.name(), gauge.name());
  }
  // One lock covers both the search and the insertion, so two threads cannot both add the same
  // name.
  std::lock_guard lock(mutex_);
  for (const Gauge* existing : gauges_) {
    if (existing->name() == gauge.name()) {
      return errorf(Errc::invalid, "duplicate metrics collector registration attempted: {}", gauge.name());
    }
  }
  gauges_.push_back(&gauge);
  return success();
}

bool Registry::remove(const Gauge& gauge) {
  std::lock_guard lock(mutex_);
  // Matches by address, not name, so removing a refused duplicate leaves the registered gauge in
  // place.
  auto it = std::find(gauges_.begin(), gauges_.end(), &gauge);
  if (it == gauges_.end()) return false;
  gauges_.erase(it);
  return true;
}

std::vector<const Gauge*> Registry::gauges() const {
  std::lock_guard lock(mutex_);
  return gauges_;
}

}  // namespace tolvar::metrics
