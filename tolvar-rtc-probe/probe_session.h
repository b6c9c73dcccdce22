#pragma once

// One probe peer: builds the connection, reacts to signalling lines, echoes
// or sends and verifies, and decides the outcome.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_lines.h"
#include "probe_options.h"
#include "tolvar/rtc/peer_connection.h"

namespace tolvar::probe {

class ProbeSession {
 public:
  ProbeSession(ProbeOptions options, LineWriter& out);
  ~ProbeSession();

  Status start();
  // One line from stdin; malformed lines and unknown types are ignored.
  void handleLine(const std::string& line);
  void inputClosed();
  // Blocks until the session ends; returns the exit code.
  int wait();
  // Closes the connection and ends the sender; the session stays valid for
  // a reader thread that may still deliver lines.
  void shutdown();

 private:
  void onOpen();
  void onMessage(std::span<const std::byte> message, bool binary);
  void runSender();
  void finish(bool ok, const std::string& error);
  void succeedEcho();
  void peerEnded(const std::string& reason);

  ProbeOptions options_;
  LineWriter& out_;
  std::unique_ptr<rtc::PeerConnection> connection_;
  std::shared_ptr<rtc::DataChannel> channel_;
  std::optional<rtc::SessionDescription> localOffer_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool opened_ = false;
  bool done_ = false;
  int exitCode_ = 1;
  std::optional<std::chrono::steady_clock::time_point> endedAt_;
  std::string endReason_;

  // Sent messages wait in a ring until their echo is verified, so that each
  // is generated once; the sender never runs more than the ring ahead.
  std::vector<std::byte> ring_;
  uint32_t ringSlots_ = 0;
  std::atomic<uint32_t> verified_{0};
  std::atomic<uint32_t> sentWhenBlocked_{0};
  std::atomic<bool> senderWaitsForRing_{false};
  std::chrono::steady_clock::time_point openedAt_;

  std::thread sender_;
};

}  // namespace tolvar::probe
