#pragma once

// One lock per key, made on first use and dropped when nobody holds or waits
// for it, so creating a tether (or route, or stream) for one peer waits only
// for another creation for that same peer, and the table never outgrows the
// creations in flight.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tolvar/base/result.h"
#include "tolvar/runtime/cancellation.h"

namespace tolvar::runtime {

template <typename K, typename Hash = std::hash<K>>
class LockTable {
  struct Entry {
    bool held = false;
    size_t waiters = 0;
    std::condition_variable_any released;
  };

 public:
  // Holds the key's lock until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        table_ = std::exchange(other.table_, nullptr);
        key_ = std::move(other.key_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    bool owns() const noexcept { return table_ != nullptr; }
    void unlock() {
      if (table_) std::exchange(table_, nullptr)->release(key_);
    }

   private:
    friend class LockTable;
    Guard(LockTable* table, K key) : table_(table), key_(std::move(key)) {}
    LockTable* table_ = nullptr;
    K key_{};
  };

  // Waits for the key's lock until the deadline (Errc::timeout) or until the
  // token is cancelled (Errc::cancelled).
  Result<Guard> lock(const K& key, const CancelToken& token, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    Entry& entry = entries_[key];  // node-based: the reference survives rehashing
    ++entry.waiters;
    Status waited = token.waitUntil(entry.released, lock, deadline, [&] { return !entry.held; });
    --entry.waiters;
    if (!waited.ok()) {
      if (!entry.held && entry.waiters == 0) entries_.erase(key);
      return std::move(waited).error();
    }
    entry.held = true;
    return Guard(this, key);
  }

  // Waits without a bound; for callers that already hold a bounded context.
  Guard lock(const K& key) {
    auto guard = lock(key, CancelToken(), noDeadline());
    return std::move(guard).value();
  }

  // Keys currently held or waited for.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  void release(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.held = false;
    if (it->second.waiters == 0) {
      entries_.erase(it);
    } else {
      it->second.released.notify_one();
    }
  }

  mutable std::mutex mutex_;
  std::unordered_map<K, Entry, Hash> entries_;
};

}  // namespace tolvar::runtime
