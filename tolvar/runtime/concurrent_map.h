#pragma once

// A map that any number of tasks use at once (tethers, routes, streams,
// egressers, local networks). Values are meant to be small handles
// (shared_ptr, networks): every read returns a copy, so no caller ever holds
// a reference into the map after the lock is gone. Callbacks that run under
// the lock (the predicates and factories) must not block or touch the map.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvar::runtime {

template <typename K, typename V, typename Hash = std::hash<K>, typename Equal = std::equal_to<K>>
class ConcurrentMap {
 public:
  // Inserts or replaces.
  void insertOrAssign(const K& key, V value) {
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(key, std::move(value));
  }

  // Inserts only when the key is absent; true when inserted.
  bool insert(const K& key, V value) {
    std::unique_lock lock(mutex_);
    return map_.try_emplace(key, std::move(value)).second;
  }

  // The value under `key`, made by `make()` (under the lock) when absent.
  template <typename Make>
  V getOrCreate(const K& key, Make&& make) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, make()).first;
    return it->second;
  }

  std::optional<V> find(const K& key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    std::shared_lock lock(mutex_);
    return map_.find(key) != map_.end();
  }

  // Removes the entry and hands back its value.
  std::optional<V> erase(const K& key) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    map_.erase(it);
    return value;
  }

  // Removes the entry only while `matches(value)` holds, so an expiring entry
  // never removes the replacement that took its key meanwhile.
  template <typename Pred>
  bool eraseIf(const K& key, Pred&& matches) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || !matches(it->second)) return false;
    map_.erase(it);
    return true;
  }

  // The first entry (in no particular order) for which `pred(key, value)` holds.
  template <typename Pred>
  std::optional<std::pair<K, V>> findFirst(Pred&& pred) const {
    std::shared_lock lock(mutex_);
    for (const auto& [key, value] : map_) {
      if (pred(key, value)) return std::pair<K, V>(key, value);
    }
    return std::nullopt;
  }

  // Every entry present when the call starts; `fn(key, value)` runs without
  // the lock, so it may use the map (entries added meanwhile are not seen).
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (auto& [key, value] : snapshot()) fn(key, value);
  }

  std::vector<std::pair<K, V>> snapshot() const {
    std::shared_lock lock(mutex_);
    return std::vector<std::pair<K, V>>(map_.begin(), map_.end());
  }

  size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }
  bool empty() const { return size() == 0; }

  void clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<K, V, Hash, Equal> map_;
};

}  // namespace tolvar::runtime
