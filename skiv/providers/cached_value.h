#pragma once

// A value computed on first use, cached, and recomputed when invalidated.
// Whoever shows it connects to changed() and reads state() again; watch()
// is the first read, which starts the load. An invalidation while a load
// runs supersedes it: the older answer is dropped when it arrives.

#include <QObject>
#include <QPointer>

#include <functional>

#include "skiv/backend/result.h"
#include "skiv/providers/async_value.h"

namespace skiv {

class CachedValueBase : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void changed();
};

template <typename T>
class CachedValue : public CachedValueBase {
 public:
  // Starts one computation and calls back exactly once (or never, if the
  // objects it works with are gone). May call back at once.
  using Load = std::function<void(Callback<T>)>;

  explicit CachedValue(Load load, QObject* parent = nullptr) : CachedValueBase(parent), load_(std::move(load)) {}

  // The current state; starts the first load.
  const AsyncValue<T>& watch() {
    if (!watched_) {
      watched_ = true;
      start();
    }
    return state_;
  }

  // The current state without starting anything.
  const AsyncValue<T>& state() const noexcept { return state_; }
  bool isWatched() const noexcept { return watched_; }

  // Drops the value: watched values reload at once, keeping the old value
  // visible as the previous one until the new one arrives; unwatched ones
  // load on their next watch().
  // Drops the value together with the previous one, for values that belong
  // to a user who has left: the next user must not see them even while
  // their own load runs.
  void reset() {
    state_ = AsyncValue<T>::loading();
    invalidate();
  }

  void invalidate() {
    ++generation_;
    state_ = AsyncValue<T>::loading(state_.valueOrNull());
    if (watched_) {
      start();
    }
    emit changed();
  }

 private:
  void start() {
    const quint64 generation = ++generation_;
    if (!state_.isLoading()) {
      state_ = AsyncValue<T>::loading(state_.valueOrNull());
    }
    QPointer<CachedValueBase> self(this);
    load_([self, this, generation](Result<T> result) {
      if (!self || generation != generation_) {
        return;  // destroyed, or superseded by a later invalidation
      }
      state_ = result ? AsyncValue<T>::data(std::move(result).value())
                      : AsyncValue<T>::error(result.failure(), state_.valueOrNull());
      emit changed();
    });
  }

  Load load_;
  AsyncValue<T> state_ = AsyncValue<T>::loading();
  bool watched_ = false;
  quint64 generation_ = 0;
};

}  // namespace skiv
