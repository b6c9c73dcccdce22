// Our DTLS layer against a plain OpenSSL peer that behaves like the stacks
// we must interoperate with: as server it refuses a ClientHello without the
// use_srtp extension (as some WebRTC stacks do even for data channels), and
// as client it offers SRTP profiles and expects the server to pick one, as
// browsers do.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <thread>
#include <memory>
#include <vector>

#include "tolvar/rtc/certificate.h"
#include "tolvar/rtc/dtls_transport.h"
#include "tolvar/rtc/event_loop.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;

int refuseWithoutUseSrtp(SSL* ssl, int* alert, void*) {
  const unsigned char* extension = nullptr;
  size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_use_srtp, &extension, &length) == 1) return SSL_CLIENT_HELLO_SUCCESS;
  *alert = SSL_AD_HANDSHAKE_FAILURE;
  return SSL_CLIENT_HELLO_ERROR;
}

// A DTLS 1.2 endpoint on plain OpenSSL with memory BIOs, run on the loop.
class PlainPeer {
 public:
  PlainPeer(bool server, Certificate certificate) : certificate_(std::move(certificate)) {
    ctx_.reset(SSL_CTX_new(DTLS_method()));
    SSL_CTX_use_certificate(ctx_.get(), certificate_.x509());
    SSL_CTX_use_PrivateKey(ctx_.get(), certificate_.key());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_tlsext_use_srtp(ctx_.get(), "SRTP_AES128_CM_SHA1_80");
    if (server) SSL_CTX_set_client_hello_cb(ctx_.get(), refuseWithoutUseSrtp, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl_.get(), 1200);
    if (server) {
      SSL_set_accept_state(ssl_.get());
    } else {
      SSL_set_connect_state(ssl_.get());
    }
  }

  // Feeds one datagram (none to begin) and returns what the peer sends.
  std::vector<std::byte> step(std::span<const std::byte> datagram) {
    if (!datagram.empty()) BIO_write(SSL_get_rbio(ssl_.get()), datagram.data(), static_cast<int>(datagram.size()));
    (void)SSL_do_handshake(ssl_.get());
    std::vector<std::byte> out(BIO_ctrl_pending(SSL_get_wbio(ssl_.get())));
    if (!out.empty()) BIO_read(SSL_get_wbio(ssl_.get()), out.data(), static_cast<int>(out.size()));
    return out;
  }

  bool finished() const { return SSL_is_init_finished(ssl_.get()) == 1; }
  bool srtpProfileSelected() const { return SSL_get_selected_srtp_profile(ssl_.get()) != nullptr; }
  const std::string& fingerprint() const { return certificate_.fingerprint(); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  Certificate certificate_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// Runs one handshake between our transport in `ourRole` and a plain peer in
// the other role; every datagram crosses through the loop.
struct Handshake {
  explicit Handshake(DtlsRole ourRole) : loop("dtls-srtp") {
    auto ourCertificate = Certificate::generate();
    auto theirCertificate = Certificate::generate();
    EXPECT_TRUE(ourCertificate && theirCertificate);
    peer = std::make_unique<PlainPeer>(ourRole == DtlsRole::Client, std::move(*theirCertificate));
    DtlsCallbacks callbacks;
    callbacks.sendDatagram = [this](std::span<const std::byte> datagram) {
      std::vector<std::byte> copy(datagram.begin(), datagram.end());
      loop.post([this, copy] {
        if (peer) deliverToOurs(peer->step(copy));
      });
      return true;
    };
    callbacks.connected = [this] { settle(true); };
    callbacks.failed = [this](const Error&) { settle(false); };
    loop.call([&] {
      auto created = DtlsTransport::create(loop, *ourCertificate, ourRole, peer->fingerprint(), callbacks);
      ASSERT_TRUE(created) << created.error().text();
      ours = std::move(*created);
      ours->start();
      if (ourRole == DtlsRole::Server) deliverToOurs(peer->step({}));
    });
  }
  ~Handshake() {
    loop.call([this] {
      ours.reset();
      peer.reset();
    });
  }

  void settle(bool connected) {
    if (!settled.exchange(true)) outcome.set_value(connected);
  }

  void deliverToOurs(const std::vector<std::byte>& records) {
    if (!records.empty() && ours) ours->receive(records);
  }

  bool connected() {
    auto result = outcome.get_future();
    return result.wait_for(10s) == std::future_status::ready && result.get();
  }

  // The plain peer finishes once our last flight has crossed the loop.
  bool peerFinished() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      bool finished = false;
      loop.call([&] { finished = peer->finished(); });
      if (finished) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  EventLoop loop;
  std::unique_ptr<PlainPeer> peer;
  std::unique_ptr<DtlsTransport> ours;
  std::promise<bool> outcome;
  std::atomic<bool> settled{false};
};

TEST(DtlsUseSrtp, AServerThatRequiresTheExtensionAcceptsOurClientHello) {
  Handshake handshake(DtlsRole::Client);
  EXPECT_TRUE(handshake.connected());
  EXPECT_TRUE(handshake.peerFinished());
}

TEST(DtlsUseSrtp, AsServerWeAnswerTheClientsProfilesAsBrowsersDo) {
  Handshake handshake(DtlsRole::Server);
  EXPECT_TRUE(handshake.connected());
  ASSERT_TRUE(handshake.peerFinished());
  handshake.loop.call([&] { EXPECT_TRUE(handshake.peer->srtpProfileSelected()); });
}

}  // namespace
}  // namespace tolvar::rtc
