#pragma once

// The ICE layer: one libnice agent with one stream of one component
// (bundle and rtcp-mux: data channels need a single 5-tuple). It lives on the
// peer connection's loop; every method except send() must be called there,
// and every callback runs there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/log/line_limiter.h"
#include "tolvar/rtc/datagram_batch.h"
#include "tolvar/rtc/event_loop.h"
#include "tolvar/rtc/path_stats.h"

typedef struct _NiceAgent NiceAgent;

namespace tolvar::rtc {

// libnice's component states (NiceComponentState), kept out of the header.
enum class IceComponentState { Disconnected, Gathering, Connecting, Connected, Ready, Failed };

struct IceSettings {
  bool controlling = false;
  std::vector<std::string> localAddresses;  // IP literals; empty: libnice's own choice
  std::string stunAddress;                  // IP literal, empty for none
  uint16_t stunPort = 0;
  struct Relay {
    std::string address;  // IP literal
    uint16_t port = 3478;
    std::string username;
    std::string password;
  };
  std::vector<Relay> relays;
  bool relayOnly = false;
  // See Configuration::coalesceReads.
  bool coalesceReads = false;
  // How long the direct path's socket reads datagram by datagram once an
  // answer to the agent's own consent check was found merged into a read
  // (see IceTransport::onMergedStun): longer than libnice's interval between
  // checks (4 to 6 s), so that the next answer reaches it.
  std::chrono::milliseconds unmergedReadsAfterLostAnswer = std::chrono::seconds(7);
};

// What became of the reads the agent handed over (loop thread).
struct IceReadCounts {
  uint64_t reads = 0;
  uint64_t records = 0;              // DTLS records passed on
  uint64_t stunAnswered = 0;         // binding requests answered here
  uint64_t stunRefused = 0;          // binding requests that failed validation
  uint64_t answersLost = 0;          // answers to the agent's own checks
  uint64_t stunIgnored = 0;          // indications, other methods, requests off the direct path
  uint64_t unmergedReadPeriods = 0;  // times coalescing was paused for the agent's sake
};

struct IceCallbacks {
  std::function<void(std::optional<std::string> candidate)> localCandidate;
  std::function<void(IceComponentState)> stateChanged;
  std::function<void(std::span<const std::byte>)> packet;
};

class IceTransport {
 public:
  static Result<std::unique_ptr<IceTransport>> create(EventLoop& loop, IceSettings settings, IceCallbacks callbacks);
  ~IceTransport();

  std::string localUfrag() const { return localUfrag_; }
  std::string localPassword() const { return localPassword_; }

  void setControlling(bool controlling);
  // Parses without adding: a syntax check for candidates held back.
  Status checkCandidate(const std::string& candidate) const;
  Status setRemoteCredentials(const std::string& ufrag, const std::string& password);
  Status gather();
  // "candidate:..." text (no "a=").
  Status addRemoteCandidate(const std::string& candidate);
  void remoteGatheringDone();

  // Enlarges the kernel buffers of the selected pair's socket: SCTP bursts a
  // whole congestion window at once, and the default UDP buffers drop part
  // of it on a fast path.
  void enlargeSocketBuffers();

  // Any thread. Returns false when the datagram could not be sent. On the
  // loop, datagrams are gathered and leave together just before the loop
  // waits again (or once a batch is full); while the selected pair is a
  // direct UDP path they go straight from its socket, in one system call
  // per batch, instead of one by one through the agent.
  bool send(std::span<const std::byte> datagram);

  IceReadCounts readCounts() const { return readCounts_; }
  // The pair libnice uses now, if it has selected one.
  std::optional<SelectedPair> selectedPair() const;

  // Detaches every callback; the agent is closed asynchronously so that TURN
  // allocations are released, and `released` runs on the loop once it is.
  void close(std::function<void()> released = nullptr);

 private:
  IceTransport(EventLoop& loop, const IceSettings& settings, IceCallbacks callbacks);
  static void onCandidate(NiceAgent*, void* candidate, void* self);
  static void onGatheringDone(NiceAgent*, unsigned stream, void* self);
  static void onStateChanged(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void onReceive(NiceAgent*, unsigned stream, unsigned component, unsigned length, char* data, void* self);
  static void onSelectedPair(NiceAgent*, unsigned stream, unsigned component, void* local, void* remote, void* self);

  bool sendThroughAgent(std::span<const std::byte> datagram);
  void onMergedStun(std::span<const std::byte> message);
  void answerMergedRequest(std::span<const std::byte> request);
  void pauseCoalescing();
  void flushBatch();
  void updateDirectPath();

  // The selected pair's socket and remote address while sending from the
  // socket directly is allowed: a connected, non-relayed UDP pair. libnice
  // stops sending once consent is lost; a state change clears this first.
  struct DirectPath;
  std::unique_ptr<DirectPath> direct_;
  std::string firstPair_;  // the pair libnice selected first
  DatagramBatch batch_;    // loop thread only
  unsigned int flushHook_ = 0;

  bool coalesceReads_;
  std::chrono::milliseconds unmergedReadsAfterLostAnswer_;
  unsigned int coalescingTimer_ = 0;
  IceReadCounts readCounts_;
  log::LineLimiter refusedStunLines_;

  EventLoop& loop_;
  IceCallbacks callbacks_;
  NiceAgent* agent_ = nullptr;
  unsigned streamId_ = 0;
  std::string localUfrag_;
  std::string localPassword_;
  bool closed_ = false;
};

}  // namespace tolvar::rtc
