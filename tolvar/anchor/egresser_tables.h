#pragma once

// The anchor's two egresser tables, idle (accepting packets) and busy (their
// queue was found full), keyed by the egresser's id, with an index by
// destination address beside them: the dispatcher finds an idle egresser
// for a packet with one lookup instead of a walk. One lock keeps the tables
// and the index in step, so a move between the tables is one step and an
// egresser is never in neither.
//
// Per address the tables also bound how many egressers serve it and let
// only one of them discover the stream, route and tether at a time: an
// address stuck in discovery then holds one discovery thread and a bounded
// backlog, however many packets arrive for it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvar::anchor {

class Egresser;

class EgresserTables {
 public:
  // Takes a place for one more egresser of `ip`; false when `bound` serve it.
  bool reserve(const std::string& ip, size_t bound);
  // Gives back a place whose egresser was never made.
  void release(const std::string& ip);
  // Enters a new egresser (its place reserved) as idle.
  void addIdle(const std::shared_ptr<Egresser>& egresser);
  // An idle egresser of `ip`, or null.
  std::shared_ptr<Egresser> findIdle(const std::string& ip) const;
  // Idle → busy and busy → idle; nothing when the egresser is not in the
  // table it leaves (it has ended meanwhile).
  void makeBusy(const std::shared_ptr<Egresser>& egresser);
  void makeIdle(const std::shared_ptr<Egresser>& egresser);
  // Removes this very egresser from both tables and gives its place back.
  void remove(const Egresser& egresser);

  // True for the one egresser of `ip` that may discover now.
  bool beginDiscovery(const std::string& ip);
  void endDiscovery(const std::string& ip);

  std::vector<std::shared_ptr<Egresser>> idle() const;
  std::vector<std::shared_ptr<Egresser>> busy() const;
  size_t idleSize() const;
  size_t busySize() const;
  // Egressers serving `ip`, idle and busy.
  size_t countFor(const std::string& ip) const;

 private:
  struct PerAddress {
    std::vector<std::shared_ptr<Egresser>> idle;
    size_t places = 0;
    bool discovering = false;
  };
  void forgetAddressIfUnused(std::unordered_map<std::string, PerAddress>::iterator address);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Egresser>> idle_;
  std::unordered_map<std::string, std::shared_ptr<Egresser>> busy_;
  std::unordered_map<std::string, PerAddress> byAddress_;
};

}  // namespace tolvar::anchor
