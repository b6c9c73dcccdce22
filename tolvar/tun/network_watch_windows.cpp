/*
 * Fulfils the NetworkWatch interface with an object that does nothing: start always succeeds, and
 * `changed` is dropped without ever being called.
 */
#include "tolvar/tun/network_watch.h"

namespace tolvar::tun {
namespace {

class UnwatchedNetwork final : public NetworkWatch {};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::start(std::function<void()> /*changed*/,
                                                          std::chrono::milliseconds /*settle*/) {
  return std::unique_ptr<NetworkWatch>(std::make_unique<UnwatchedNetwork>());
}

}  // namespace tolvar::tun
