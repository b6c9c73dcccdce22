/*
 * Tokens and sources are handles to one shared CancelState, whose stop_source holds the cancelled
 * flag, so a token stays usable after its source is gone. Cancelling a parent runs a callback that
 * stops the child, and so on down.
 */
#include "tolvar/runtime/cancellation.h"

#include <thread>

namespace tolvar::runtime {

Error cancelledError() { return Error("context canceled", Errc::cancelled); }
Error deadlineError() { return Error("context deadline exceeded", Errc::timeout); }

bool CancelToken::cancelled() const noexcept { return state_ && state_->source.stop_requested(); }

std::stop_token CancelToken::stopToken() const noexcept {
  return state_ ? state_->source.get_token() : std::stop_token();
}

Status CancelToken::sleepUntil(Clock::time_point deadline) const {
  if (!state_) {
    std::this_thread::sleep_until(deadline);
    return success();
  }
  std::unique_lock lock(state_->sleepMutex);
  // The predicate is constantly false, so a spurious wake-up resumes the sleep; only the deadline
  // or a stop ends it.
  state_->sleepCv.wait_until(lock, state_->source.get_token(), deadline, [] { return false; });
  if (cancelled()) return cancelledError();
  return success();
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

CancelSource::CancelSource(const CancelToken& parent) : CancelSource() {
  // The callback holds the child's stop_source by address: the link is a
  // member of the child's state, so it is unregistered before that goes away.
  std::stop_source* child = &state_->source;
  // For an already cancelled parent, the stop_callback constructor runs the callback right here.
  state_->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent.stopToken(), std::function<void()>([child] { child->request_stop(); }));
}

bool CancelSource::cancel() noexcept { return state_->source.request_stop(); }

bool CancelSource::cancelled() const noexcept { return state_->source.stop_requested(); }

}  // namespace tolvar::runtime
