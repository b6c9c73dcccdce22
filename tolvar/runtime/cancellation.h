#pragma once

// Cancellation tokens: every task of an anchor watches one, and every blocking
// wait takes one together with a deadline, so that cancelling the anchor's
// token ends all of its tasks promptly. A source may be derived from a parent
// token: cancelling the parent cancels the child, never the other way round.
// Built on std::stop_source so that std::jthread and std::condition_variable_any
// observe the same cancellation.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "tolvar/base/result.h"

namespace tolvar::runtime {

using Clock = std::chrono::steady_clock;

// A deadline for waits that have none of their own (far enough never to
// pass, near enough that no clock conversion overflows).
inline Clock::time_point noDeadline() { return Clock::now() + std::chrono::hours(24 * 365 * 100); }

// The error texts of a wait that ended early; callers wrap them.
Error cancelledError();
Error deadlineError();

namespace detail {
struct CancelState;
}

// The observing side. A default-constructed token is never cancelled.
class CancelToken {
 public:
  CancelToken() = default;

  bool cancelled() const noexcept;
  std::stop_token stopToken() const noexcept;

  // Sleeps until the deadline (success) or until cancelled (Errc::cancelled).
  Status sleepUntil(Clock::time_point deadline) const;
  Status sleepFor(Clock::duration duration) const { return sleepUntil(Clock::now() + duration); }

  // Waits on `cv` (with `lock` held) until `ready()` is true (success), the
  // token is cancelled (Errc::cancelled) or the deadline passes (Errc::timeout).
  // Whoever makes `ready()` true notifies `cv`; cancellation wakes it by itself.
  template <typename Lock, typename Ready>
  Status waitUntil(std::condition_variable_any& cv, Lock& lock, Clock::time_point deadline, Ready ready) const {
    if (cv.wait_until(lock, stopToken(), deadline, ready)) return success();
    if (cancelled()) return cancelledError();
    return deadlineError();
  }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// The owning side: cancel() fires the token and every token derived from it.
class CancelSource {
 public:
  // A root source, derived from nothing.
  CancelSource();
  // A child: cancelled when `parent` is (at once if it already is).
  explicit CancelSource(const CancelToken& parent);

  CancelToken token() const { return CancelToken(state_); }
  // True for the call that actually cancelled.
  bool cancel() noexcept;
  bool cancelled() const noexcept;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

namespace detail {
struct CancelState {
  std::stop_source source;
  // Keeps a child linked to its parent; unlinked when the child goes away.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  std::mutex sleepMutex;
  std::condition_variable_any sleepCv;
};
}  // namespace detail

}  // namespace tolvar::runtime
