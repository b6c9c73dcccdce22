#pragma once

// Our connection offering to a tolvar-rtc-probe child that answers and
// echoes every message, signalled by JSON lines over its stdin and stdout.
// The probe is a process of its own, so a test can stop it (SIGSTOP), kill
// it, or start it inside a network namespace (`ip netns exec NAME` before
// the program). Messages carry a 4-byte sequence number; the echoes that
// come back are recorded in arrival order.

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_pair.h"
#include "tests/support/child_process.h"
#include "tolvar/rtc/peer_connection.h"

namespace tolvar::rtc::testing {

class ProbePeer {
 public:
  // `probe` is the command line that starts the probe ("--answer --echo"
  // and its own options included).
  ProbePeer(const Configuration& ours, std::vector<std::string> probe) : probe_(std::move(probe)) {
    auto created = PeerConnection::create(ours);
    if (!created.ok()) {
      error_ = created.error().text();
      return;
    }
    connection_ = std::move(*created);
    connection_->onLocalCandidate([this](std::optional<std::string> candidate) {
      probe_.writeLine(nlohmann::json{{"type", "candidate"}, {"candidate", candidate.value_or("")}}.dump());
    });
    connection_->onIceConnectionStateChange([this](IceConnectionState state) {
      signal_.notify([&] { states_.push_back(state); });
    });
    auto channel = connection_->createDataChannel("data");
    if (!channel.ok()) {
      error_ = channel.error().text();
      return;
    }
    channel_ = *channel;
    channel_->setBufferedAmountLowThreshold(kSendWindow / 2);
    channel_->onOpen([this] { signal_.notify([&] { open_ = true; }); });
    channel_->onClose([this] { signal_.notify([&] { ++closes_; }); });
    channel_->onBufferedAmountLow([this] { signal_.notify(); });
    channel_->onMessage([this](std::span<const std::byte> message, bool) {
      if (message.size() < 4) return;
      uint32_t sequence = 0;
      for (int i = 0; i < 4; ++i) sequence = (sequence << 8) | std::to_integer<uint32_t>(message[i]);
      signal_.notify([&] { echoed_.push_back(sequence); });
    });
    auto offer = connection_->createOffer();
    if (!offer.ok()) {
      error_ = offer.error().text();
      return;
    }
    offer_ = *offer;
    reader_ = std::thread([this] { read(); });
    probe_.writeLine(nlohmann::json{{"type", "offer"}, {"sdp", offer_.sdp}}.dump());
  }

  ~ProbePeer() {
    // Whatever ended the test: the probe goes, then our side, then the
    // reader (which ends with the probe's output).
    if (!probe_.hasExited()) {
      ::kill(probe_.pid(), SIGCONT);
      ::kill(probe_.pid(), SIGKILL);
    }
    if (connection_) connection_->close();
    if (reader_.joinable()) reader_.join();
  }

  const std::string& error() const { return error_; }
  bool waitOpen(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return error_.empty() && signal_.waitFor([&] { return open_; }, timeout);
  }

  PeerConnection& connection() { return *connection_; }
  DataChannel& channel() { return *channel_; }
  tolvar::testing::ChildProcess& probe() { return probe_; }
  Signal& signal() { return signal_; }

  // Read under signal().mutex().
  const std::vector<uint32_t>& echoed() const { return echoed_; }
  const std::vector<IceConnectionState>& states() const { return states_; }
  int closes() const { return closes_; }

  static std::vector<std::byte> message(uint32_t sequence, size_t size) {
    std::vector<std::byte> bytes(std::max<size_t>(size, 4), std::byte{0x5a});
    for (int i = 0; i < 4; ++i) bytes[i] = std::byte(static_cast<uint8_t>(sequence >> (24 - 8 * i)));
    return bytes;
  }

  // Sends messages 0..count-1, keeping at most a window buffered; false
  // when a send fails or the window never drains.
  bool sendNumbered(uint32_t count, size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!signal_.waitFor([&] { return channel_->bufferedAmount() < kSendWindow; }, timeout)) return false;
      if (!channel_->send(message(i, size)).ok()) return false;
    }
    return true;
  }

  static constexpr size_t kSendWindow = 256 * 1024;

 private:
  void read() {
    while (auto line = probe_.readLine(std::chrono::seconds(120))) {
      auto message = nlohmann::json::parse(*line, nullptr, false);
      if (!message.is_object()) continue;
      if (message["type"] == "answer") {
        (void)connection_->setLocalDescription(offer_);
        (void)connection_->setRemoteDescription({SdpType::Answer, message["sdp"].get<std::string>()});
      } else if (message["type"] == "candidate") {
        (void)connection_->addRemoteCandidate(message["candidate"].get<std::string>());
      }
    }
  }

  tolvar::testing::ChildProcess probe_;
  std::unique_ptr<PeerConnection> connection_;
  std::shared_ptr<DataChannel> channel_;
  SessionDescription offer_;
  std::thread reader_;
  std::string error_;
  Signal signal_;
  bool open_ = false;
  int closes_ = 0;
  std::vector<uint32_t> echoed_;
  std::vector<IceConnectionState> states_;
};

}  // namespace tolvar::rtc::testing
