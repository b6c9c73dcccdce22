#pragma once

// The tunnel slot's interface: the client tunnel that joins this machine to a
// domain (a TUN adapter plus an anchor in the client role).

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "tolvar/anchor/status.h"
#include "tolvar/base/result.h"

namespace tolvar::daemon {

struct SkivStartParams {
  std::string apiBaseUrl;
  std::string anchorToken;  // a secret: never logged
  std::string anchorName;
  std::string domainName;
  std::string region;
  bool isPublic = false;
};

class Skiv {
 public:
  virtual ~Skiv() = default;

  // Brings the tunnel up. `cancel` fires when a stop arrives while the start
  // is still running: the start then ends early with an error. A failed start
  // leaves what it did in place for Stop to undo.
  virtual Status Start(const SkivStartParams& params, std::stop_token cancel) = 0;
  virtual Status Stop() = 0;
  // True once the tunnel can carry nothing any more and will not again by
  // itself, while it still holds its adapter and routes until Stop. The
  // client tunnel replaces an anchor that ended, so it never is.
  virtual bool Ended() const = 0;
  // Any thread, while the tunnel is started and not yet stopping: the
  // anchor's state of the moment, or none while no anchor runs.
  virtual std::optional<anchor::AnchorStatus> status() const { return std::nullopt; }
  // The adapter's name, empty when there is none.
  virtual std::string deviceName() const { return {}; }
};

using SkivFactory = std::function<std::unique_ptr<Skiv>()>;

// The tunnel of this build.
std::unique_ptr<Skiv> NewSkiv();
// A tunnel that refuses every start with a clear text: for a daemon run
// without one (--no-tunnel, development and GUI tests).
std::unique_ptr<Skiv> NewUnavailableSkiv();

}  // namespace tolvar::daemon
