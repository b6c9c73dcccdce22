/*
 * Runs one end of a data channel test: the sender transmits generated messages and compares each
 * echo with what it sent, while the other end returns whatever arrives. start() builds the
 * connection, handleLine() feeds it the peer's signalling, and wait() blocks until an outcome is
 * set or time runs out. Connection callbacks, the sender thread, the input reader and the waiting
 * thread meet at mutex_ and changed_. The first to set done_ fixes the exit code; later outcomes
 * are ignored.
 */
#include "probe_session.h"

#include <cstring>

#include "probe_message.h"
#include "tolvar/log/logger.h"

namespace tolvar::probe {

namespace {

// The sender keeps at most this much in the channel's buffer.
constexpr size_t kMaxBuffered = 64 * 1024;

}  // namespace

ProbeSession::ProbeSession(ProbeOptions options, LineWriter& out) : options_(std::move(options)), out_(out) {}

ProbeSession::~ProbeSession() { shutdown(); }

// done_ is set before the close, so that a closing callback which reports the peer as ended
// changes nothing and prints no second result. The lock is released first because those callbacks
// take mutex_, and so does the sender on its way out to be joined.
void ProbeSession::shutdown() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  if (connection_) connection_->close();
  if (sender_.joinable()) sender_.join();
}

Status ProbeSession::start() {
  auto connection = rtc::PeerConnection::create(configurationFor(options_));
  if (!connection) return connection.error();
  connection_ = std::move(*connection);
  connection_->onLocalCandidate([this](std::optional<std::string> candidate) {
    out_.write({{"type", "candidate"}, {"candidate", candidate.value_or("")}});
  });
  connection_->onIceConnectionStateChange([this](rtc::IceConnectionState state) {
    log::info("ICE connection state {}", rtc::toString(state));
    // Disconnected counts as an end here, although ICE may recover from it.
    if (state == rtc::IceConnectionState::Failed || state == rtc::IceConnectionState::Closed ||
        state == rtc::IceConnectionState::Disconnected) {
      peerEnded(fmt::format("connection {}", rtc::toString(state)));
    }
  });
  auto install = [this](const std::shared_ptr<rtc::DataChannel>& channel) {
    // Waking the sender at half the limit, 32 KiB, lets it refill in batches instead of once per
    // message sent.
    channel->setBufferedAmountLowThreshold(kMaxBuffered / 2);
    channel->onOpen([this] { onOpen(); });
    channel->onClose([this] { peerEnded("data channel closed"); });
    channel->onMessage([this](std::span<const std::byte> message, bool binary) { onMessage(message, binary); });
    channel->onBufferedAmountLow([this] {
      // The buffer level changes outside mutex_. Taking the lock keeps this notification from
      // falling between the sender's check and its sleep, where it would be lost.
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  };
  if (options_.offer) {
    auto channel = connection_->createDataChannel("data");
    if (!channel) return channel.error();
    {
      std::lock_guard lock(mutex_);
      // channel_ is stored before the callbacks go in, because the sender and the echo path fetch
      // it from there once the channel is open.
      channel_ = *channel;
    }
    install(*channel);
    auto offer = connection_->createOffer();
    if (!offer) return offer.error();
    // Kept because the offer is only printed now; handleLine() applies it when the answer arrives.
    localOffer_ = *offer;
    out_.write({{"type", "offer"}, {"sdp", offer->sdp}});
  } else {
    connection_->onDataChannel([this, install](std::shared_ptr<rtc::DataChannel> channel) {
      {
        std::lock_guard lock(mutex_);
        if (channel_) return;  // one channel per probe
        channel_ = channel;
      }
      install(channel);
    });
  }
  if (options_.sendCount > 0) {
    // The ring holds about 8 MiB: at the default size of 1200 that is 8388608 / 1200 = 6990 slots.
    ringSlots_ = static_cast<uint32_t>(std::max<size_t>(16, (8u << 20) / options_.size));
    ring_.resize(size_t(ringSlots_) * options_.size);
    // The thread starts before the channel is open and waits for opened_ by itself.
    sender_ = std::thread([this] { runSender(); });
  }
  return success();
}

// Called for each input line. An offer counts only at the answering end and an answer only at the
// offering end; the wrong one is dropped silently. Unusable descriptions and candidates are logged
// and skipped, but a failure to apply a parsed description ends the session.
void ProbeSession::handleLine(const std::string& line) {
  auto message = nlohmann::json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  auto typeField = message.find("type");
  if (typeField == message.end() || !typeField->is_string()) return;
  const std::string& type = typeField->get_ref<const std::string&>();
  if (type == "offer" || type == "answer") {
    auto description = rtc::SessionDescription::fromJson(line);
    if (!description) {
      log::error("Ignored a session description: {}", description.error());
      return;
    }
    if (type == "offer" && !options_.offer) {
      if (auto status = connection_->setRemoteDescription(*description); !status) {
        finish(false, "failed to apply the offer: " + status.error().text());
        return;
      }
      auto answer = connection_->createAnswer();
      if (!answer) {
        finish(false, "failed to create an answer: " + answer.error().text());
        return;
      }
      out_.write({{"type", "answer"}, {"sdp", answer->sdp}});
      if (auto status = connection_->setLocalDescription(*answer); !status) {
        finish(false, "failed to apply the answer: " + status.error().text());
      }
    } else if (type == "answer" && options_.offer && localOffer_) {
      // An answer can only be applied on top of a local offer, so the stored one goes in first.
      Status status = connection_->setLocalDescription(*localOffer_);
      if (status) status = connection_->setRemoteDescription(*description);
      if (!status) finish(false, "failed to apply the descriptions: " + status.error().text());
    }
  } else if (type == "candidate") {
    auto candidate = message.find("candidate");
    if (candidate == message.end() || !candidate->is_string()) return;
    if (auto status = connection_->addRemoteCandidate(candidate->get_ref<const std::string&>()); !status) {
      log::warn("Ignored a remote candidate: {}", status.error());
    }
  } else if (type == "bye") {
    if (options_.echo) succeedEcho();
  }
}

void ProbeSession::inputClosed() {
  // An echoing peer whose sender went away after the channel opened has done
  // its part; anything else ends without success.
  std::lock_guard lock(mutex_);
  if (done_) return;
  if (!options_.echo) return;  // the sender's own verification decides
  // Set directly, since finish() would lock mutex_ a second time.
  done_ = true;
  exitCode_ = opened_ ? 0 : 1;
  changed_.notify_all();
}

void ProbeSession::peerEnded(const std::string& reason) {
  if (!options_.echo) {
    finish(false, reason);
    return;
  }
  // The sender closes right after printing "bye"; the close may overtake
  // the line on its way here, so an echoing peer waits for it a moment.
  std::lock_guard lock(mutex_);
  // Only the first report counts, so a later callback neither extends the grace period nor
  // replaces the reason.
  if (done_ || endedAt_) return;
  endedAt_ = std::chrono::steady_clock::now();
  endReason_ = reason;
  changed_.notify_all();
}

// Reached through "bye", this turns a close already noted by peerEnded() into success, provided
// wait() has not yet given up.
void ProbeSession::succeedEcho() {
  std::lock_guard lock(mutex_);
  if (done_) return;
  done_ = true;
  exitCode_ = 0;
  changed_.notify_all();
}

void ProbeSession::onOpen() {
  log::info("Data channel open");
  // Written before opened_ is published, so that the sender starts with the clock already set.
  openedAt_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    opened_ = true;
  }
  changed_.notify_all();
}

// The echoing end returns each message in the kind it came, text or binary. The sending end
// matches by order alone: the next message must equal the one numbered verified_, so a lost,
// swapped or altered echo fails the run.
void ProbeSession::onMessage(std::span<const std::byte> message, bool binary) {
  if (options_.echo) {
    std::shared_ptr<rtc::DataChannel> channel;
    {
      std::lock_guard lock(mutex_);
      channel = channel_;
    }
    // Sent from a copy of the pointer with mutex_ released, so that callbacks which need the lock
    // are not held up.
    Status status = binary ? channel->send(message)
                           : channel->sendText(std::string_view(reinterpret_cast<const char*>(message.data()),
                                                                 message.size()));
    if (!status) log::warn("Echo failed: {}", status.error());
    return;
  }
  uint32_t index = verified_.load();
  if (index >= options_.sendCount) return;
  const std::byte* expected = ring_.data() + size_t(index % ringSlots_) * options_.size;
  if (message.size() != options_.size || std::memcmp(message.data(), expected, message.size()) != 0) {
    finish(false, fmt::format("echo of message {} differs from what was sent", index));
    return;
  }
  // Advanced only after the comparison, because this frees the slot for the sender to overwrite.
  verified_.store(index + 1);
  if (index + 1 == options_.sendCount) {
    finish(true, "");
  } else if (senderWaitsForRing_.load() && index + ringSlots_ / 2 >= sentWhenBlocked_.load()) {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

void ProbeSession::runSender() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ || done_; });
    if (done_) return;
  }
  std::shared_ptr<rtc::DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  for (uint32_t i = 0; i < options_.sendCount; ++i) {
    // Message i reuses the slot of message i - ringSlots_, so it has to wait until that one is
    // verified: with 6990 slots, message 6990 goes into slot 0 once verified_ is 1.
    if (channel->bufferedAmount() + options_.size > kMaxBuffered || i - verified_.load() >= ringSlots_) {
      std::unique_lock lock(mutex_);
      // Stored before the flag, so that onMessage() sees the right index once it sees the flag.
      // The flag stays false when only the channel's buffer is full, as the low-buffer callback
      // ends that wait.
      sentWhenBlocked_.store(i);
      senderWaitsForRing_.store(i - verified_.load() >= ringSlots_);
      // The time-out only guards against a lost wake-up; the callbacks wake it.
      while (!changed_.wait_for(lock, std::chrono::milliseconds(50), [&] {
        return done_ ||
               (channel->bufferedAmount() + options_.size <= kMaxBuffered && i - verified_.load() < ringSlots_);
      })) {
      }
      senderWaitsForRing_.store(false);
      if (done_) return;
    }
    std::span<std::byte> message(ring_.data() + size_t(i % ringSlots_) * options_.size, options_.size);
    fillMessage(i, message);
    if (auto status = channel->send(message); !status) {
      finish(false, "send failed: " + status.error().text());
      return;
    }
  }
}

// A sending peer prints the result and then "bye", which lets the echoing end succeed; an echoing
// peer only logs.
void ProbeSession::finish(bool ok, const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    exitCode_ = ok ? 0 : 1;
  }
  if (options_.sendCount > 0) {
    nlohmann::json result{{"type", "result"}, {"ok", ok}};
    if (ok) {
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - openedAt_).count();
      double bytes = double(options_.sendCount) * double(options_.size);
      result["messages"] = options_.sendCount;
      result["size"] = options_.size;
      result["bytes"] = uint64_t(options_.sendCount) * options_.size;
      result["seconds"] = seconds;
      // Payload is counted one way, over the time from open to the last echo: 1000 messages of
      // 1200 bytes in 0.1 s give 96.
      result["mbps"] = seconds > 0 ? bytes * 8 / seconds / 1e6 : 0.0;
    } else {
      result["error"] = error;
    }
    out_.write(result);
    out_.write({{"type", "bye"}});
  } else if (!ok) {
    log::error("Probe failed: {}", error);
  }
  changed_.notify_all();
}

// The time allowed runs from this call and covers connecting as well as the transfer.
int ProbeSession::wait() {
  constexpr auto kByeGrace = std::chrono::seconds(2);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.timeoutSeconds);
  std::unique_lock lock(mutex_);
  while (!done_) {
    auto now = std::chrono::steady_clock::now();
    std::string failure;
    if (now >= deadline) {
      failure = fmt::format("timed out after {} s", options_.timeoutSeconds);
    } else if (endedAt_ && now >= *endedAt_ + kByeGrace) {
      failure = endReason_;
    }
    if (!failure.empty()) {
      // finish() takes mutex_ itself. If another thread sets the outcome in this gap, its exit
      // code is the one returned.
      lock.unlock();
      finish(false, failure);
      lock.lock();
      break;
    }
    // Nothing notifies when a deadline passes, so the loop looks again at least about every 100
    // ms.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return exitCode_;
}

}  // namespace tolvar::probe
