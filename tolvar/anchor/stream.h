#pragma once

// The two ends of an end-to-end stream: every packet of a flow is sealed
// under a key agreed by ML-KEM-1024 between the sending anchor and the one
// that serves the destination address, so relays see only where a frame
// goes. The sending end (EgressStream) is keyed by the destination address,
// the receiving end (IngressStream) by the identifier its anchor chose.
//
// Each end prepares its cipher once per key (a PacketSealer or a
// PacketOpener, safe for concurrent packets) and expires by its own timer;
// the expiry removes the entry only while the table still holds this very
// stream, runs at most once and never blocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tolvar/base/result.h"
#include "tolvar/crypto/mlkem/mlkem1024.h"
#include "tolvar/crypto/packet_sealer.h"
#include "tolvar/net/netip.h"
#include "tolvar/runtime/timer_service.h"

namespace tolvar::anchor {

class Anchor;

using StreamKey = crypto::mlkem1024::SharedSecret;

class EgressStream : public std::enable_shared_from_this<EgressStream> {
 public:
  static Result<std::shared_ptr<EgressStream>> create(std::weak_ptr<Anchor> anchor, std::string ip,
                                                      std::string peerSignature, std::string streamID,
                                                      StreamKey sharedKey, crypto::NonceBudget keyBudget,
                                                      runtime::TimerService& timers,
                                                      std::chrono::milliseconds lifetime);
  ~EgressStream();

  const std::string& ip() const noexcept { return ip_; }
  const std::string& peerSignature() const noexcept { return peerSignature_; }
  const std::string& streamID() const noexcept { return streamID_; }
  std::span<const uint8_t> sharedKey() const noexcept { return sharedKey_.bytes(); }

  // Seals one packet into `out` (PacketSealer::sealedSize bytes). A key that
  // nears its use limit expires the stream, so the next packet agrees a new
  // one.
  Status seal(std::span<const uint8_t> packet, std::span<uint8_t> out);

  void resetTimeout();
  void triggerTimeout();  // expires now, on the calling thread
  bool expired() const noexcept { return expired_.load(); }
  std::chrono::steady_clock::time_point createdAt() const noexcept { return createdAt_; }
  // Packets carried under this stream's key.
  uint64_t packets() const noexcept { return packets_.load(std::memory_order_relaxed); }

 private:
  EgressStream(std::weak_ptr<Anchor> anchor, std::string ip, std::string peerSignature, std::string streamID,
               StreamKey sharedKey);
  void expire();

  const std::weak_ptr<Anchor> anchor_;
  const std::string ip_;
  const std::string peerSignature_;
  const std::string streamID_;
  const StreamKey sharedKey_;
  std::unique_ptr<crypto::PacketSealer> sealer_;
  runtime::OneShotTimer timeout_;
  std::atomic<bool> expired_{false};
  std::atomic<uint64_t> packets_{0};
  const std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();
};

class IngressStream : public std::enable_shared_from_this<IngressStream> {
 public:
  static Result<std::shared_ptr<IngressStream>> create(std::weak_ptr<Anchor> anchor, std::string id, std::string ip,
                                                       std::string peerSignature, StreamKey sharedKey,
                                                       runtime::TimerService& timers,
                                                       std::chrono::milliseconds lifetime);
  ~IngressStream();

  const std::string& id() const noexcept { return id_; }
  const std::string& ip() const noexcept { return ip_; }
  // The served address, parsed: every packet opened must be for it.
  const netip::Address& address() const noexcept { return address_; }
  const std::string& peerSignature() const noexcept { return peerSignature_; }
  std::span<const uint8_t> sharedKey() const noexcept { return sharedKey_.bytes(); }

  // Opens one sealed packet into the front of `out`; returns its length.
  Result<size_t> open(std::span<const uint8_t> sealed, std::span<uint8_t> out);

  void resetTimeout();
  void triggerTimeout();  // expires now, on the calling thread
  bool expired() const noexcept { return expired_.load(); }
  std::chrono::steady_clock::time_point createdAt() const noexcept { return createdAt_; }
  // Packets carried under this stream's key.
  uint64_t packets() const noexcept { return packets_.load(std::memory_order_relaxed); }

 private:
  IngressStream(std::weak_ptr<Anchor> anchor, std::string id, std::string ip, std::string peerSignature,
                StreamKey sharedKey);
  void expire();

  const std::weak_ptr<Anchor> anchor_;
  const std::string id_;
  const std::string ip_;
  netip::Address address_;
  const std::string peerSignature_;
  const StreamKey sharedKey_;
  std::unique_ptr<crypto::PacketOpener> opener_;
  runtime::OneShotTimer timeout_;
  std::atomic<bool> expired_{false};
  std::atomic<uint64_t> packets_{0};
  const std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();
};

}  // namespace tolvar::anchor
