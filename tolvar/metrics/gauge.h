#pragma once

// A small metrics registry of our own: gauges that count table entries. It is
// private to each anchor, and nothing serves or exports it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::metrics {

class Gauge {
 public:
  // Full name: namespace "_" name, as metric registries spell it.
  Gauge(std::string_view nameSpace, std::string_view name, std::string help);

  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  const std::string& name() const noexcept { return name_; }
  // The name without its namespace, the same for every anchor.
  const std::string& baseName() const noexcept { return baseName_; }
  const std::string& help() const noexcept { return help_; }

  void inc() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void dec() noexcept { count_.fetch_sub(1, std::memory_order_relaxed); }
  // Changes are whole steps of one, so an integer holds the value exactly.
  double value() const noexcept { return static_cast<double>(count_.load(std::memory_order_relaxed)); }

 private:
  std::string name_;
  std::string baseName_;
  std::string help_;
  std::atomic<int64_t> count_{0};
};

class Registry {
 public:
  // Fails for a name that is not a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*)
  // and for a second gauge of the same name.
  Status add(Gauge& gauge);
  // True when the gauge was registered here.
  bool remove(const Gauge& gauge);
  std::vector<const Gauge*> gauges() const;

 private:
  mutable std::mutex mutex_;
  std::vector<const Gauge*> gauges_;
};

bool isValidMetricName(std::string_view name) noexcept;

}  // namespace tolvar::metrics
