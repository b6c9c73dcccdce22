// The egress pump against a device whose reads fail: it backs off instead
// of spinning, and a failure that repeats is logged once per interval.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/captured_log.h"
#include "tolvar/tunnel/anchor_pumps.h"

namespace tolvar::tunnel {
namespace {

using namespace std::chrono_literals;

// Every read fails with `error`; the reads are counted and timed.
class FailingDevice final : public tun::TunDevice {
 public:
  explicit FailingDevice(Error error) : error_(std::move(error)) {}

  size_t batchSize() const override { return 4; }
  Result<size_t> mtu() const override { return size_t{1500}; }
  const std::string& name() const override { return name_; }
  Result<size_t> read(std::span<std::vector<uint8_t>>, std::span<size_t>, size_t) override {
    std::lock_guard lock(mutex_);
    reads_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
    return error_;
  }
  Status write(std::span<const std::vector<uint8_t>>, size_t) override { return success(); }
  Status close() override { return success(); }
  void interruptRead() override {}

  // The times of the first `count` reads, once there were that many.
  std::vector<std::chrono::steady_clock::time_point> waitForReads(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return reads_.size() >= count; });
    return reads_;
  }

 private:
  const Error error_;
  const std::string name_ = "tolvar-test";
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> reads_;
};

TEST(EgressPumpTest, AFailingDeviceIsReadAgainAfterGrowingPausesAndItsErrorLoggedOncePerInterval) {
  struct Case {
    const char* what;
    Error error;
  };
  const std::vector<Case> cases = {
      {"an I/O error", Error("Input/output error")},
      {"a closed device under a live anchor", Error("device closed", Errc::closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvar::testing::CapturedLog log;
    auto anchor = anchor::Anchor::NewAnchor(false, true);
    FailingDevice device(c.error);
    EgressRetry retry{.firstPause = 2ms, .longestPause = 64ms, .logInterval = 1h};
    std::thread pump([&] { runEgress(*anchor, device, "test", retry); });
    const auto reads = device.waitForReads(8);
    anchor->stopFromWithin();
    pump.join();
    ASSERT_GE(reads.size(), 8u);
    // Each pause at least doubles the one before, up to the bound (sleeps
    // only ever last longer than asked).
    auto expected = retry.firstPause;
    for (size_t i = 1; i < 8; ++i) {
      EXPECT_GE(reads[i] - reads[i - 1], expected) << "before read " << i;
      expected = std::min(expected * 2, retry.longestPause);
    }
    size_t lines = 0;
    for (const auto& line : log.lines()) lines += line.find("failed to read from TUN") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    EXPECT_TRUE(log.contains("test egress stopped"));
  }
}

}  // namespace
}  // namespace tolvar::tunnel
