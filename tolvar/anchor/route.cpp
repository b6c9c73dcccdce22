#include "tolvar/anchor/route.h"

#include "tolvar/anchor/anchor.h"
#include "tolvar/log/logger.h"

namespace tolvar::anchor {

std::shared_ptr<Route> Route::create(std::weak_ptr<Anchor> anchor, std::string dst, std::string nextHop,
                                     runtime::TimerService& timers, std::chrono::milliseconds lifetime) {
  std::shared_ptr<Route> route(new Route(std::move(anchor), std::move(dst), std::move(nextHop)));
  route->timeout_ = timers.schedule(lifetime, [weak = std::weak_ptr<Route>(route)] {
    if (auto self = weak.lock()) self->expire();
  });
  return route;
}

Route::Route(std::weak_ptr<Anchor> anchor, std::string dst, std::string nextHop)
    : anchor_(std::move(anchor)), dst_(std::move(dst)), nextHop_(std::move(nextHop)) {}

Route::~Route() {
  timeout_.cancel();
  // A route let go without its expiry (replaced by a newer one, say) still
  // leaves the gauge.
  if (expired_.exchange(true)) return;
  if (auto anchor = anchor_.lock(); anchor && anchor->Metrics_) anchor->Metrics_->routeTableSize.dec();
}

void Route::resetTimeout() { timeout_.restart(); }

void Route::triggerTimeout() {
  timeout_.cancel();
  expire();
}

void Route::expire() {
  if (expired_.exchange(true)) return;
  auto anchor = anchor_.lock();
  if (!anchor) return;
  // The gauge settles before the entry leaves, so whoever sees it gone
  // reads a settled gauge.
  if (anchor->Metrics_) anchor->Metrics_->routeTableSize.dec();
  anchor->routes_.eraseIf(dst_, [this](const auto& stored) { return stored.get() == this; });
  log::debug("Anchor {} degraded route to {}", anchor->name(), dst_);
}

}  // namespace tolvar::anchor
