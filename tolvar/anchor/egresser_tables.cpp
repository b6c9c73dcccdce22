/*
 * Keeps the idle and busy tables and the per-address index consistent under one mutex. A new
 * egresser first takes a place with reserve, then enters through addIdle, or the place goes back
 * through release. From then on the place belongs to the egresser through each move between the
 * tables, until remove gives it back. An address entry lives while it has places or a discovery
 * under way.
 */
#include "tolvar/anchor/egresser_tables.h"

#include <algorithm>

#include "tolvar/anchor/egresser.h"

namespace tolvar::anchor {

bool EgresserTables::reserve(const std::string& ip, size_t bound) {
  std::lock_guard lock(mutex_);
  // operator[] makes the entry on first use. With a bound of 2, places goes 0, 1, 2 and the third
  // call is refused.
  auto& address = byAddress_[ip];
  if (address.places >= bound) return false;
  ++address.places;
  return true;
}

void EgresserTables::release(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto address = byAddress_.find(ip);
  if (address == byAddress_.end()) return;
  if (address->second.places > 0) --address->second.places;
  forgetAddressIfUnused(address);
}

void EgresserTables::addIdle(const std::shared_ptr<Egresser>& egresser) {
  std::lock_guard lock(mutex_);
  idle_.emplace(egresser->id(), egresser);
  byAddress_[egresser->ip()].idle.push_back(egresser);
}

std::shared_ptr<Egresser> EgresserTables::findIdle(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  auto found = byAddress_.find(ip);
  if (found == byAddress_.end() || found->second.idle.empty()) return nullptr;
  // The oldest entry of the list; one that returns from busy goes to the back. The lock ends here,
  // so the egresser may fill up or end before the caller uses it.
  return found->second.idle.front();
}

void EgresserTables::makeBusy(const std::shared_ptr<Egresser>& egresser) {
  std::lock_guard lock(mutex_);
  auto found = idle_.find(egresser->id());
  // Compares the object as well as the id: if remove came first, a move must not bring the
  // egresser back into a table.
  if (found == idle_.end() || found->second != egresser) return;
  idle_.erase(found);
  busy_.emplace(egresser->id(), egresser);
  egresser->busy_.store(true, std::memory_order_relaxed);
  // Only the idle list shrinks; places stays, so a busy egresser still counts against the bound.
  std::erase(byAddress_[egresser->ip()].idle, egresser);
}

void EgresserTables::makeIdle(const std::shared_ptr<Egresser>& egresser) {
  std::lock_guard lock(mutex_);
  auto found = busy_.find(egresser->id());
  if (found == busy_.end() || found->second != egresser) return;
  busy_.erase(found);
  idle_.emplace(egresser->id(), egresser);
  egresser->busy_.store(false, std::memory_order_relaxed);
  byAddress_[egresser->ip()].idle.push_back(egresser);
}

void EgresserTables::remove(const Egresser& egresser) {
  std::lock_guard lock(mutex_);
  auto same = [&](auto& table) {
    auto found = table.find(egresser.id());
    if (found == table.end() || found->second.get() != &egresser) return false;
    table.erase(found);
    return true;
  };
  const bool wasIdle = same(idle_);
  const bool wasBusy = !wasIdle && same(busy_);
  // A repeated call finds the egresser in neither table and stops here, so its place is given back
  // just once.
  if (!wasIdle && !wasBusy) return;
  auto address = byAddress_.find(egresser.ip());
  if (address == byAddress_.end()) return;
  if (wasIdle) {
    std::erase_if(address->second.idle, [&](const auto& stored) { return stored.get() == &egresser; });
  }
  if (address->second.places > 0) --address->second.places;
  forgetAddressIfUnused(address);
}

bool EgresserTables::beginDiscovery(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto& address = byAddress_[ip];
  if (address.discovering) return false;
  // The flag alone keeps the entry, even at zero places. Whoever got true must call endDiscovery,
  // or later calls for this address keep getting false.
  address.discovering = true;
  return true;
}

void EgresserTables::endDiscovery(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto address = byAddress_.find(ip);
  if (address == byAddress_.end()) return;
  address->second.discovering = false;
  forgetAddressIfUnused(address);
}

// The caller holds the mutex, which is not recursive. Erasing invalidates the iterator, so this
// must be the last use of it.
void EgresserTables::forgetAddressIfUnused(std::unordered_map<std::string, PerAddress>::iterator address) {
  if (address->second.places == 0 && !address->second.discovering) byAddress_.erase(address);
}

std::vector<std::shared_ptr<Egresser>> EgresserTables::idle() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can end egressers while walking it without holding the lock.
  std::vector<std::shared_ptr<Egresser>> all;
  for (const auto& [id, egresser] : idle_) all.push_back(egresser);
  return all;
}

std::vector<std::shared_ptr<Egresser>> EgresserTables::busy() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Egresser>> all;
  for (const auto& [id, egresser] : busy_) all.push_back(egresser);
  return all;
}

size_t EgresserTables::idleSize() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

size_t EgresserTables::busySize() const {
  std::lock_guard lock(mutex_);
  return busy_.size();
}

size_t EgresserTables::countFor(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  auto found = byAddress_.find(ip);
  // Includes a place reserved for an egresser that addIdle has not entered yet.
  return found == byAddress_.end() ? 0 : found->second.places;
}

}  // namespace tolvar::anchor
