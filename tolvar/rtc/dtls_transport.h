#pragma once

// The DTLS 1.2 layer (RFC 6347) on OpenSSL with memory BIOs: records go to
// and come from the ICE layer as datagrams. The peer is authenticated by the
// SHA-256 fingerprint of its self-signed certificate (RFC 8122), not by a
// chain. start(), receive() and close() run on the loop; send() on any
// thread (SCTP's output callback). One mutex guards the SSL object and is
// never held while calling out.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/rtc/certificate.h"
#include "tolvar/rtc/event_loop.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tolvar::rtc {

enum class DtlsRole { Client, Server };

struct DtlsCallbacks {
  std::function<bool(std::span<const std::byte>)> sendDatagram;  // any thread
  std::function<void()> connected;
  std::function<void(std::span<const std::byte>)> data;
  std::function<void(const Error&)> failed;  // handshake failure, bad fingerprint, fatal alert
  std::function<void()> closed;              // close_notify from the peer
};

class DtlsTransport {
 public:
  static Result<std::unique_ptr<DtlsTransport>> create(EventLoop& loop, const Certificate& certificate,
                                                       DtlsRole role, std::string remoteFingerprint,
                                                       DtlsCallbacks callbacks);
  ~DtlsTransport();

  void start();
  void receive(std::span<const std::byte> datagram);
  // Any thread. False when the transport is not connected or OpenSSL failed.
  bool send(std::span<const std::byte> data);
  void close();

  bool isConnected() const;

 private:
  DtlsTransport(EventLoop& loop, DtlsCallbacks callbacks);
  void flushLocked(std::vector<std::byte>& out);
  void sendFlight(const std::vector<std::byte>& records);
  void scheduleRetransmit();
  void stepHandshake();
  void fail(const Error& error);

  struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept;
  };
  struct SslDeleter {
    void operator()(SSL* ssl) const noexcept;
  };

  EventLoop& loop_;
  DtlsCallbacks callbacks_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  std::string remoteFingerprint_;
  DtlsRole role_ = DtlsRole::Client;
  mutable std::mutex mutex_;  // guards ssl_ and the states below
  bool connected_ = false;
  bool finished_ = false;  // failed or closed
  unsigned int retransmitTimer_ = 0;
  std::vector<std::byte> readBuffer_;  // loop thread only
};

// The DTLS records of one flight read from a memory BIO, regrouped into
// datagrams of at most `mtu` bytes without splitting a record.
std::vector<std::span<const std::byte>> splitRecords(std::span<const std::byte> records, size_t mtu);

}  // namespace tolvar::rtc
