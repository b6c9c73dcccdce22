/*
 * Runs a DTLS session over two memory BIOs: receive() writes incoming bytes to one, and whatever
 * OpenSSL leaves in the other is flushed and sent as datagrams. Until the session is connected,
 * start(), receive() and the retransmit timer drive the handshake; afterwards receive() delivers
 * decrypted data and send() encrypts. Each step works on the SSL object under the mutex, collects
 * output in a local buffer, then unlocks before it sends or calls back. finished_ is the final
 * state: once it is set, by failure, by the peer's close or by close(), nothing more is read or
 * written.
 */
#include "tolvar/rtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include "tolvar/log/logger.h"

namespace tolvar::rtc {

namespace {

// Handshake flights are fragmented to fit a 1200-byte path; SCTP keeps its
// own packets (and so the application-data records) below 1280 bytes.
constexpr long kLinkMtu = 1200;
constexpr size_t kDatagramLimit = 1400;
constexpr size_t kRecordHeader = 13;
// What Chromium and Firefox offer, most preferred first.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// Reports the oldest queued error and clears the rest, because SSL_get_error() also looks at this
// thread's queue and a leftover entry would distort a later result.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int acceptAnyChain(int, X509_STORE_CTX*) {
  // The peer's certificate is self-signed; it is authenticated by comparing
  // its fingerprint with the one in the SDP once the handshake is done.
  return 1;
}

}  // namespace

// Walks the records by the length in their headers and closes a datagram when the next record
// would overflow it. With mtu 1400, records of 600, 700 and 300 bytes become datagrams of 1300 and
// 300. The spans point into `records`, which must outlive them.
std::vector<std::span<const std::byte>> splitRecords(std::span<const std::byte> records, size_t mtu) {
  std::vector<std::span<const std::byte>> datagrams;
  size_t start = 0;
  size_t offset = 0;
  while (offset < records.size()) {
    size_t length = records.size() - offset;  // a truncated header: the rest as one piece
    if (records.size() - offset >= kRecordHeader) {
      size_t body = (std::to_integer<size_t>(records[offset + 11]) << 8) | std::to_integer<size_t>(records[offset + 12]);
      // A record whose stated length runs past the buffer is cut to what is there, so offset never
      // passes the end.
      length = std::min(kRecordHeader + body, records.size() - offset);
    }
    // The first test keeps an empty datagram from being emitted: a single record larger than mtu
    // goes out alone and oversized.
    if (offset > start && offset + length - start > mtu) {
      datagrams.push_back(records.subspan(start, offset - start));
      start = offset;
    }
    offset += length;
  }
  if (offset > start) datagrams.push_back(records.subspan(start, offset - start));
  return datagrams;
}

void DtlsTransport::CtxDeleter::operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
void DtlsTransport::SslDeleter::operator()(SSL* ssl) const noexcept { SSL_free(ssl); }

// A DTLS record holds at most 16384 bytes of plaintext, so the 64 KiB buffer takes any of them in
// one read.
DtlsTransport::DtlsTransport(EventLoop& loop, DtlsCallbacks callbacks)
    : loop_(loop), callbacks_(std::move(callbacks)), readBuffer_(65536) {}

// close() also cancels the retransmit timer, whose task captures `this`.
DtlsTransport::~DtlsTransport() { close(); }

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(EventLoop& loop, const Certificate& certificate,
                                                             DtlsRole role, std::string remoteFingerprint,
                                                             DtlsCallbacks callbacks) {
  std::unique_ptr<DtlsTransport> self(new DtlsTransport(loop, std::move(callbacks)));
  self->role_ = role;
  self->remoteFingerprint_ = std::move(remoteFingerprint);
  self->ctx_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = self->ctx_.get();
  if (ctx == nullptr) return Error("failed to create DTLS context: " + opensslError());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // A memory BIO cannot report a path MTU, so OpenSSL is told not to ask for one;
  // DTLS_set_link_mtu() below supplies it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx, 1);
  // As server, this makes the client send a certificate too; without one there would be no
  // fingerprint to compare.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyChain);
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
    return Error("failed to configure DTLS ciphers: " + opensslError());
  }
  // Browsers offer SRTP profiles (RFC 5764) in every handshake, and some
  // stacks refuse a ClientHello without them even for data channels; both
  // roles offer them as browsers do, and SRTP itself is never used. (This
  // call returns 0 on success.)
  if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0) {
    return Error("failed to configure DTLS SRTP profiles: " + opensslError());
  }
  if (SSL_CTX_use_certificate(ctx, certificate.x509()) != 1 || SSL_CTX_use_PrivateKey(ctx, certificate.key()) != 1) {
    return Error("failed to load DTLS certificate: " + opensslError());
  }
  self->ssl_.reset(SSL_new(ctx));
  SSL* ssl = self->ssl_.get();
  if (ssl == nullptr) return Error("failed to create DTLS session: " + opensslError());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    // Until SSL_set_bio() takes them over, the BIOs belong to this function; BIO_free() accepts
    // null for the one that failed.
    BIO_free(in);
    BIO_free(out);
    return Error("failed to create DTLS buffers");
  }
  // An empty BIO must read as "try again" rather than end of file, so that OpenSSL reports
  // SSL_ERROR_WANT_READ while it waits for the peer.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl, in, out);
  DTLS_set_link_mtu(ssl, kLinkMtu);
  if (role == DtlsRole::Client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return self;
}

// The client speaks first. A server has nothing to send yet, and its handshake begins with the
// first receive().
void DtlsTransport::start() {
  if (role_ == DtlsRole::Client) stepHandshake();
}

bool DtlsTransport::isConnected() const {
  std::lock_guard lock(mutex_);
  return connected_ && !finished_;
}

// Appends all pending output of the SSL object to `out`. The caller holds the mutex and sends the
// bytes after releasing it.
void DtlsTransport::flushLocked(std::vector<std::byte>& out) {
  BIO* bio = SSL_get_wbio(ssl_.get());
  size_t pending = BIO_ctrl_pending(bio);
  if (pending == 0) return;
  size_t offset = out.size();
  out.resize(offset + pending);
  int read = BIO_read(bio, out.data() + offset, static_cast<int>(pending));
  out.resize(offset + static_cast<size_t>(std::max(read, 0)));
}

void DtlsTransport::sendFlight(const std::vector<std::byte>& records) {
  if (records.empty() || !callbacks_.sendDatagram) return;
  for (auto datagram : splitRecords(records, kDatagramLimit)) callbacks_.sendDatagram(datagram);
}

// Reports a failure at most once: whoever sets finished_ first wins, so an error after close() or
// after an earlier failure is silent. Must be called without the mutex, which it takes itself.
void DtlsTransport::fail(const Error& error) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  loop_.cancelTimer(retransmitTimer_);
  retransmitTimer_ = 0;
  if (callbacks_.failed) callbacks_.failed(error);
}

// Replaces the timer with one for OpenSSL's current handshake deadline, or leaves none when no
// flight awaits an answer or the handshake is over.
void DtlsTransport::scheduleRetransmit() {
  loop_.cancelTimer(retransmitTimer_);
  retransmitTimer_ = 0;
  timeval timeout{};
  bool pending;
  {
    std::lock_guard lock(mutex_);
    pending = !finished_ && !connected_ && DTLSv1_get_timeout(ssl_.get(), &timeout) == 1;
  }
  if (!pending) return;
  // A timeout of 1 s and 500000 us becomes 1500 ms.
  auto delay = std::chrono::milliseconds(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
  retransmitTimer_ = loop_.addTimer(delay, [this] {
    // The timer is one-shot and its id is now spent; zero keeps a later cancelTimer() from using
    // it.
    retransmitTimer_ = 0;
    std::vector<std::byte> out;
    int result;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || connected_) return;
      result = DTLSv1_handle_timeout(ssl_.get());
      flushLocked(out);
    }
    sendFlight(out);
    // Zero means the deadline had not passed yet and is no failure; the timer is then simply armed
    // again.
    if (result < 0) {
      fail(Error("DTLS handshake timed out"));
      return;
    }
    scheduleRetransmit();
  });
}

// Advances the handshake as far as the bytes received so far allow. The outcome is recorded in
// locals under the lock and acted on after it, since fail() locks again and the callbacks may call
// back into this object.
void DtlsTransport::stepHandshake() {
  std::vector<std::byte> out;
  bool justConnected = false;
  std::string failure;
  std::string negotiated;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || connected_) return;
    int result = SSL_do_handshake(ssl_.get());
    flushLocked(out);
    if (result == 1) {
      X509* peer = SSL_get0_peer_certificate(ssl_.get());
      auto fingerprint = peer ? sha256Fingerprint(peer) : Result<std::string>(Error("no peer certificate"));
      // connected_ is set only after the fingerprint matches, so until then send() refuses and
      // receive() delivers no data. The comparison ignores case because hex digits may be written
      // either way.
      if (!fingerprint) {
        failure = "DTLS peer sent no usable certificate";
      } else if (strcasecmp(fingerprint->c_str(), remoteFingerprint_.c_str()) != 0) {
        failure = "DTLS peer certificate does not match the fingerprint in its SDP";
        // Tell the peer at once rather than let it wait for its deadline.
        SSL_shutdown(ssl_.get());
        flushLocked(out);
      } else {
        connected_ = true;
        justConnected = true;
        negotiated = fmt::format("{}, {}", SSL_get_version(ssl_.get()), SSL_get_cipher_name(ssl_.get()));
      }
    } else {
      int error = SSL_get_error(ssl_.get(), result);
      // These two mean the handshake is waiting for the peer's next flight; anything else ends it.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        failure = "DTLS handshake failed: " + opensslError();
      }
    }
  }
  // Sent before the failure is reported, so that an alert explaining it still reaches the peer.
  sendFlight(out);
  if (!failure.empty()) {
    fail(Error(failure));
    return;
  }
  if (justConnected) {
    log::debug("DTLS connected as {} ({})", role_ == DtlsRole::Client ? "client" : "server", negotiated);
    loop_.cancelTimer(retransmitTimer_);
    retransmitTimer_ = 0;
    if (callbacks_.connected) callbacks_.connected();
    return;
  }
  scheduleRetransmit();
}

void DtlsTransport::receive(std::span<const std::byte> datagram) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || datagram.empty()) return;
    BIO_write(SSL_get_rbio(ssl_.get()), datagram.data(), static_cast<int>(datagram.size()));
  }
  // No return after a successful handshake: the same bytes may already hold application data
  // behind the peer's last flight.
  if (!isConnected()) {
    stepHandshake();
    if (!isConnected()) return;
  }
  // One read may hold several records, so this reads until OpenSSL wants more input.
  for (;;) {
    std::vector<std::byte> out;
    int read;
    int error = SSL_ERROR_NONE;
    {
      std::lock_guard lock(mutex_);
      // Checked on every round, because the data callback may have called close().
      if (finished_) return;
      read = SSL_read(ssl_.get(), readBuffer_.data(), static_cast<int>(readBuffer_.size()));
      if (read <= 0) error = SSL_get_error(ssl_.get(), read);
      flushLocked(out);  // alerts and handshake retransmissions for the peer
    }
    sendFlight(out);
    if (read > 0) {
      if (callbacks_.data) callbacks_.data(std::span(readBuffer_.data(), static_cast<size_t>(read)));
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      {
        std::lock_guard lock(mutex_);
        finished_ = true;
      }
      if (callbacks_.closed) callbacks_.closed();
    } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      fail(Error("DTLS connection failed: " + opensslError()));
    }
    return;
  }
}

// True means the records were handed to sendDatagram; what that callback returns is not looked at.
// The buffer is per thread so that its capacity is reused between calls.
bool DtlsTransport::send(std::span<const std::byte> data) {
  thread_local std::vector<std::byte> out;
  out.clear();
  {
    std::lock_guard lock(mutex_);
    if (!connected_ || finished_) return false;
    int written = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    if (written <= 0) {
      // The error queue belongs to the calling thread, where a leftover entry could mislead its
      // next SSL call.
      ERR_clear_error();
      return false;
    }
    flushLocked(out);
  }
  if (out.empty() || !callbacks_.sendDatagram) return false;
  for (auto datagram : splitRecords(out, kDatagramLimit)) callbacks_.sendDatagram(datagram);
  return true;
}

void DtlsTransport::close() {
  std::vector<std::byte> out;
  {
    std::lock_guard lock(mutex_);
    // ssl_ is null when create() gave up early and its half-built object is being destroyed.
    if (!ssl_ || finished_) return;
    finished_ = true;
    if (connected_) {
      SSL_shutdown(ssl_.get());  // close_notify, best effort
      flushLocked(out);
    }
  }
  loop_.cancelTimer(retransmitTimer_);
  retransmitTimer_ = 0;
  sendFlight(out);
}

}  // namespace tolvar::rtc
