#pragma once

// Keeps a wanted anchor alive behind a TUN device: when the anchor ends by
// itself (its session expired while the machine slept or the API server was
// away, or anything else ended it), the keeper learns it at once, lets its
// owner take the device off it, and starts a new anchor with the same
// parameters, a new login, waiting between attempts from `first` to `last`
// with jitter, until one is up or the owner stops. The device, its address
// and its routes stay meanwhile, so the machine's traffic waits in a tunnel
// nobody reads rather than leaving beside it. A change of the machine's
// network makes the running anchor reconnect at once.
//
// Threads: the first start runs on the caller's; the watch and every later
// start on one thread of the keeper's.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include "tolvar/anchor/anchor.h"
#include "tolvar/base/result.h"
#include "tolvar/runtime/cancellation.h"
#include "tolvar/tun/network_watch.h"

namespace tolvar::tunnel {

struct ReconnectBackoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds last{30000};
  // A number in [0, 1): each wait is the current delay shortened by up to
  // half of it, so that many machines that lost the same server do not all
  // come back in the same instant. Empty: a generator of the keeper's own.
  std::function<double()> random;
  // A change of the machine's addresses or default route makes the anchor
  // of the moment reconnect at once (Anchor::networkChanged) once the
  // changes have been quiet this long.
  bool watchNetwork = true;
  std::chrono::milliseconds networkSettle{300};
};

struct AnchorStartParams {
  std::string apiBaseUrl;
  std::string anchorToken;  // a secret: never logged
  std::string name;
  std::string domain;
  std::string region;
};

class AnchorKeeper {
 public:
  struct Hooks {
    // A new anchor, not started.
    std::function<std::shared_ptr<anchor::Anchor>()> newAnchor;
    // The anchor ended by itself: stop using it (its pumps).
    std::function<void()> onEnded;
    // A new anchor is up in place of the one that ended: use it (address,
    // pumps). A failure counts as a failed attempt.
    std::function<Status(const std::shared_ptr<anchor::Anchor>&)> onReplaced;
    // After each attempt, for logs of tests: the attempt's result.
    std::function<void(const Status&)> onAttempt;
  };

  AnchorKeeper(std::string who, AnchorStartParams params, ReconnectBackoff backoff, Hooks hooks);
  ~AnchorKeeper();
  AnchorKeeper(const AnchorKeeper&) = delete;
  AnchorKeeper& operator=(const AnchorKeeper&) = delete;

  // Makes and starts the first anchor on this thread; `cancel` ends it early.
  // A failure leaves the anchor for Stop, and nothing is kept.
  Status Start(std::stop_token cancel);
  // From then on, replaces the anchor whenever it ends.
  void Keep();
  // Ends the keeping (a start in progress ends early) and stops the anchor.
  // Idempotent.
  void Stop();

  // The anchor of the moment; null before the start.
  std::shared_ptr<anchor::Anchor> current() const;
  // The current anchor once its start is through, null while one starts:
  // what a status reader may look into (a starting anchor's identity and
  // broker are still being written).
  std::shared_ptr<anchor::Anchor> currentIfUp() const;
  // Anchors started after the first one.
  size_t replacements() const;

 private:
  void watch();
  void setCurrent(std::shared_ptr<anchor::Anchor> anchor, bool up);
  void networkChanged();
  // Waits for the anchor to end; false when the keeper stops first.
  bool awaitEnd(const std::shared_ptr<anchor::Anchor>& anchor);
  // Attempts until a new anchor is up (true) or the keeper stops (false).
  bool replace();
  Status startAnchor(const std::shared_ptr<anchor::Anchor>& anchor, std::stop_token cancel);
  std::chrono::milliseconds jittered(std::chrono::milliseconds delay);

  const std::string who_;
  const AnchorStartParams params_;
  ReconnectBackoff backoff_;
  const Hooks hooks_;
  std::minstd_rand generator_;

  runtime::CancelSource stop_;
  mutable std::mutex mutex_;
  std::shared_ptr<anchor::Anchor> current_;
  bool currentUp_ = false;
  size_t replacements_ = 0;
  std::unique_ptr<tun::NetworkWatch> networkWatch_;
  std::thread watcher_;
  std::once_flag stopOnce_;
};

}  // namespace tolvar::tunnel
