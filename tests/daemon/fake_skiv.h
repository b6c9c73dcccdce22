/*
 * Lets a test steer and watch a Skiv that the code under test creates for itself. The test and
 * each FakeSkiv share one FakeSkivScript through a shared_ptr, so the record outlives the tunnel.
 * A test sets up the script, passes fakeSkivFactory() on, then blocks in waitUntil() while Start
 * and Stop update the script under its mutex and notify. Scripted errors are read just before a
 * call returns, so one set during a held start still applies to it.
 */
#pragma once

// A tunnel double for the IPC server: it records its calls, fails or succeeds
// as told, and can hold its start until it is cancelled or released.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "tolvar-daemon/daemon/skiv.h"

namespace tolvar::daemon::testing {

struct FakeSkivScript {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<Error> startError;
  std::optional<Error> stopError;
  bool holdStart = false;  // Start waits until cancelled or released
  bool released = false;
  std::atomic<int> created{0}, started{0}, stopped{0};
  bool startRunning = false;
  std::atomic<bool> startWasCancelled{false};
  SkivStartParams lastParams;
  std::atomic<bool> ended{false};
  // What status() answers while started.
  std::optional<anchor::AnchorStatus> status;

  void failStartWith(std::optional<Error> error) {
    std::lock_guard lock(mutex);
    startError = std::move(error);
  }
  void failStopWith(std::optional<Error> error) {
    std::lock_guard lock(mutex);
    stopError = std::move(error);
  }
  void holdStarts() {
    std::lock_guard lock(mutex);
    holdStart = true;
  }
  SkivStartParams params() {
    std::lock_guard lock(mutex);
    return lastParams;
  }

  void release() {
    std::lock_guard lock(mutex);
    // Stays set, so later held starts pass straight through.
    released = true;
    changed.notify_all();
  }
  // The predicate runs with the mutex held, so it must read the fields directly; calling params()
  // or release() from it would lock the same mutex twice. The result is false if the predicate
  // still fails after 10 seconds.
  template <typename Predicate>
  bool waitUntil(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), predicate);
  }
};

class FakeSkiv final : public Skiv {
 public:
  explicit FakeSkiv(std::shared_ptr<FakeSkivScript> script) : script_(std::move(script)) {}

  Status Start(const SkivStartParams& params, std::stop_token cancel) override {
    std::unique_lock lock(script_->mutex);
    ++script_->started;
    script_->lastParams = params;
    script_->startRunning = true;
    script_->changed.notify_all();
    if (script_->holdStart) {
      // Wakes on release or on cancellation.
      script_->changed.wait(lock, cancel, [&] { return script_->released; });
    }
    script_->startRunning = false;
    script_->changed.notify_all();
    // Cancellation is tested first, so it wins over a release and over startError, and it counts
    // even when the start was not held.
    if (cancel.stop_requested()) {
      script_->startWasCancelled = true;
      return Error("start cancelled", Errc::cancelled);
    }
    if (script_->startError) return *script_->startError;
    return success();
  }

  Status Stop() override {
    std::lock_guard lock(script_->mutex);
    ++script_->stopped;
    script_->changed.notify_all();
    if (script_->stopError) return *script_->stopError;
    return success();
  }

  bool Ended() const override { return script_->ended.load(); }
  std::optional<anchor::AnchorStatus> status() const override {
    std::lock_guard lock(script_->mutex);
    return script_->status;
  }
  std::string deviceName() const override { return "tolvar"; }

 private:
  std::shared_ptr<FakeSkivScript> script_;
};

inline SkivFactory fakeSkivFactory(std::shared_ptr<FakeSkivScript> script) {
  return [script] {
    ++script->created;
    return std::make_unique<FakeSkiv>(script);
  };
}

}  // namespace tolvar::daemon::testing
