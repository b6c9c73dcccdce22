/*
 * Keeps one anchor running at a time and starts another when it ends. Start makes the first on the
 * caller's thread; Keep then runs watch() on the keeper's own, which alternates between awaitEnd()
 * and replace() until stop_ is cancelled. mutex_ guards current_, currentUp_ and replacements_,
 * and is released before an anchor is started or stopped or a hook is called.
 */
#include "tolvar/tunnel/anchor_keeper.h"

#include <algorithm>

#include "tolvar/log/logger.h"

namespace tolvar::tunnel {

AnchorKeeper::AnchorKeeper(std::string who, AnchorStartParams params, ReconnectBackoff backoff, Hooks hooks)
    : who_(std::move(who)),
      params_(std::move(params)),
      backoff_(std::move(backoff)),
      hooks_(std::move(hooks)),
      generator_(std::random_device{}()) {}

AnchorKeeper::~AnchorKeeper() { Stop(); }

Status AnchorKeeper::Start(std::stop_token cancel) {
  auto anchor = hooks_.newAnchor();
  // Published before it starts, so that Stop() can reach it even when the start fails.
  setCurrent(anchor, false);
  auto started = startAnchor(anchor, std::move(cancel));
  if (started) setCurrent(anchor, true);
  return started;
}

void AnchorKeeper::setCurrent(std::shared_ptr<anchor::Anchor> anchor, bool up) {
  std::lock_guard lock(mutex_);
  current_ = std::move(anchor);
  currentUp_ = up;
}

void AnchorKeeper::networkChanged() {
  std::shared_ptr<anchor::Anchor> anchor;
  {
    std::lock_guard lock(mutex_);
    if (currentUp_) anchor = current_;
  }
  // An anchor still starting connects on the new path anyway.
  if (anchor) anchor->networkChanged();
}

Status AnchorKeeper::startAnchor(const std::shared_ptr<anchor::Anchor>& anchor, std::stop_token cancel) {
  return anchor->Start(params_.apiBaseUrl, params_.anchorToken, params_.name, params_.domain, params_.region,
                       std::move(cancel));
}

void AnchorKeeper::Keep() {
  if (stop_.cancelled() || watcher_.joinable()) return;
  if (backoff_.watchNetwork) {
    auto watch = tun::NetworkWatch::start([this] { networkChanged(); }, backoff_.networkSettle);
    if (watch) {
      networkWatch_ = std::move(*watch);
    } else {
      log::warn("{} does not watch the network: {}", who_, watch.error());
    }
  }
  watcher_ = std::thread([this] { watch(); });
}

void AnchorKeeper::Stop() {
  // The watcher is joined before the anchor is stopped, since until then it may still put a new
  // one in current_. A hook must not call Stop() on the watcher's thread, which would then join
  // itself.
  std::call_once(stopOnce_, [this] {
    stop_.cancel();
    networkWatch_.reset();
    if (watcher_.joinable()) watcher_.join();
    if (auto anchor = current()) anchor->Stop();
  });
}

std::shared_ptr<anchor::Anchor> AnchorKeeper::currentIfUp() const {
  std::lock_guard lock(mutex_);
  return currentUp_ ? current_ : nullptr;
}

std::shared_ptr<anchor::Anchor> AnchorKeeper::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

size_t AnchorKeeper::replacements() const {
  std::lock_guard lock(mutex_);
  return replacements_;
}

void AnchorKeeper::watch() {
  while (awaitEnd(current())) {
    log::warn("{} anchor ended; starting a new one", who_);
    {
      std::lock_guard lock(mutex_);
      // current_ still holds the ended anchor, but currentIfUp() and networkChanged() pass it over
      // from here on.
      currentUp_ = false;
    }
    if (hooks_.onEnded) hooks_.onEnded();
    // The stop that ended it may still be releasing what it held.
    current()->Stop();
    if (!replace()) return;
  }
}

bool AnchorKeeper::awaitEnd(const std::shared_ptr<anchor::Anchor>& anchor) {
  // Ends with the anchor's token or with the keeper's.
  runtime::CancelSource either(anchor->Ctx());
  // Runs at once if stop_ is already cancelled, so an early stop is not missed.
  std::stop_callback onStop(stop_.token().stopToken(), [&either] { either.cancel(); });
  (void)either.token().sleepUntil(runtime::noDeadline());
  return !stop_.cancelled();
}

bool AnchorKeeper::replace() {
  const auto token = stop_.token();
  // With the default backoff the delays are 1, 2, 4, 8, 16 and then 30 seconds, before jitter.
  for (auto delay = backoff_.first;; delay = std::min(delay * 2, backoff_.last)) {
    if (!token.sleepFor(jittered(delay))) return false;
    auto anchor = hooks_.newAnchor();
    setCurrent(anchor, false);
    Status started = startAnchor(anchor, token.stopToken());
    if (started && hooks_.onReplaced) started = hooks_.onReplaced(anchor);
    if (hooks_.onAttempt) hooks_.onAttempt(started);
    if (started) {
      log::info("{} anchor is back", who_);
      std::lock_guard lock(mutex_);
      currentUp_ = true;
      ++replacements_;
      return true;
    }
    // The anchor stays in current_ for Stop(), which stops it after joining this thread.
    if (token.cancelled()) return false;
    log::error("{} failed to start a new anchor: {}", who_, started.error());
    anchor->Stop();
  }
}

// Takes off up to half: 4000 ms with a random value of 0.5 becomes 3000 ms, and with 1.0 it
// becomes 2000 ms.
std::chrono::milliseconds AnchorKeeper::jittered(std::chrono::milliseconds delay) {
  double random = 0;
  if (backoff_.random) {
    random = std::clamp(backoff_.random(), 0.0, 1.0);
  } else {
    random = std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
  }
  return delay - std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * random / 2));
}

}  // namespace tolvar::tunnel
