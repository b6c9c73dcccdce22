#include "tolvar/rtc/usrsctp_runtime.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <pthread.h>
#include <usrsctp.h>

#include "tolvar/rtc/sctp_checksum.h"
#include "tolvar/rtc/sctp_transport.h"

namespace tolvar::rtc::usrsctp_runtime {

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<uintptr_t, SctpTransport*> transports;
  uintptr_t nextId = 1;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives every transport and the timer thread
  return *instance;
}

int connOutput(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  // usrsctp hands over a buffer of its own, ours to fill in.
  writeSctpChecksum(std::span(static_cast<std::byte*>(buffer), length));
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  auto found = reg.transports.find(reinterpret_cast<uintptr_t>(address));
  if (found == reg.transports.end()) return -1;
  return found->second->output(buffer, length);
}

void upcall(struct socket*, void* arg, int) {
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  auto found = reg.transports.find(reinterpret_cast<uintptr_t>(arg));
  if (found != reg.transports.end()) found->second->onUpcall();
}

void runTimers() {
  pthread_setname_np(pthread_self(), "rtc-sctp-timer");
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    if (elapsed.count() > 0) {
      usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
      last += elapsed;
    }
  }
}

}  // namespace

void ensureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without threads: the threaded init opens raw SCTP sockets when run as
    // root and calls the output function from its own timer thread anyway.
    usrsctp_init_nothreads(0, connOutput, nullptr);
    usrsctp_enable_crc32c_offload();  // see sctp_checksum.h
    usrsctp_sysctl_set_sctp_ecn_enable(0);  // RFC 8831 section 6.2 leaves ECN to the lower layer
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_blackhole(2);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(5);
    // SCTP's own floor (RFC 4960). usrsctp here fires its retransmission
    // timer now and then while acknowledgements keep arriving; every chunk
    // older than the smoothed round trip is then marked for resending and
    // the congestion window drops to one packet. With a floor of 50 ms that happened many
    // times a second on a 20 ms path and held the window at three packets
    // (350 Mbit/s fell to 1.5 and stayed there); at 200 and 400 ms still
    // often enough to collapse some runs; at 1 s none in the benchmark.
    // Lost packets are still repaired by fast retransmit within a round
    // trip; only a lost tail waits for the timer.
    usrsctp_sysctl_set_sctp_rto_min_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
    // What a socket starts with; each transport sets its own (see
    // sctp_transport.cpp), these only keep the defaults from being smaller.
    usrsctp_sysctl_set_sctp_sendspace(8 * 1024 * 1024);
    usrsctp_sysctl_set_sctp_recvspace(8 * 1024 * 1024);
    usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_HTCP);
    std::thread(runTimers).detach();  // lives for the process: usrsctp has no per-user timers
  });
}

uintptr_t registerTransport(SctpTransport* transport) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  uintptr_t id = reg.nextId++;
  reg.transports.emplace(id, transport);
  usrsctp_register_address(reinterpret_cast<void*>(id));
  return id;
}

void unregisterTransport(uintptr_t id) {
  auto& reg = registry();
  usrsctp_deregister_address(reinterpret_cast<void*>(id));
  std::unique_lock lock(reg.mutex);
  reg.transports.erase(id);
}

void installUpcall(struct socket* socket, uintptr_t id) {
  usrsctp_set_upcall(socket, upcall, reinterpret_cast<void*>(id));
}

}  // namespace tolvar::rtc::usrsctp_runtime
