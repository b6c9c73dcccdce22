// End-to-end streams between real anchors through a real mosquitto: who
// serves which address, the keys agreed by ML-KEM-1024 (a packet sealed at
// one end opens at the other), responses that must be refused, expiry and
// updates, and the bound on ingress streams.
#include <gtest/gtest.h>

#include "tests/anchor/mesh_stack.h"
#include "tests/support/captured_log.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/crypto/mlkem/mlkem1024.h"
#include "tolvar/wire/frame.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::staysFor;

std::shared_ptr<IngressStream> ingressOf(const Anchor& anchor, const std::string& id) {
  auto stream = anchor.ingressStreams().find(id);
  return stream ? *stream : nullptr;
}

// A packet sealed by the egress end opens with the ingress end.
void expectKeysAgree(EgressStream& egress, IngressStream& ingress) {
  const std::string packet = "an IP packet, end to end";
  std::vector<uint8_t> sealed(crypto::PacketSealer::sealedSize(packet.size()));
  ASSERT_TRUE(egress.seal(crypto::byteSpan(packet), sealed));
  std::vector<uint8_t> opened(sealed.size());
  auto length = ingress.open(sealed, opened);
  ASSERT_TRUE(length) << length.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data()), *length), packet);
}

// A stream request as any member of the domain can send it.
Result<broker::MqttMessage> requestStream(Anchor& from, const std::string& ip, const std::string& uid) {
  auto keys = crypto::mlkem1024::generateKeyPair();
  if (!keys) return std::move(keys).error();
  StreamRequest request;
  request.set_ip(ip);
  request.set_uid(uid);
  request.set_public_key(keys->encapsulationKey.data(), keys->encapsulationKey.size());
  return from.TransmitMsg(from.domainSignature(), STREAM_REQUEST, request.SerializeAsString());
}

// A portal with an exit to public addresses.
AnchorOptions exitOptions() {
  auto options = testing::anchorOptions();
  options.offersExit = true;
  return options;
}

class StreamTest : public ::testing::Test {
 protected:
  tolvar::testing::CapturedLog log_;
  testing::MeshStack stack_;
};

TEST_F(StreamTest, EachAddressIsServedByTheAnchorsThatMayServeIt) {
  auto c1 = stack_.start("laptop-1", testing::anchorOptions());
  auto c2 = stack_.start("laptop-2", testing::anchorOptions());
  auto gw = stack_.start("gw-pub", testing::anchorOptions(), true);
  auto gw2 = stack_.start("gw-two", exitOptions(), true);
  ASSERT_TRUE(c1 && c2 && gw && gw2);
  ASSERT_TRUE(gw->localNetworks().find("192.168.1.0"));
  const std::vector<std::shared_ptr<Anchor>> all = {c1, c2, gw, gw2};
  const std::string owner = gw->GetUID();

  struct Case {
    std::string ip;
    std::string uid;
    std::vector<std::shared_ptr<Anchor>> servers;
  };
  const std::vector<Case> cases = {
      {c1->ip()->toString(), owner, {c1}},  // a client's overlay address: that client only
      {"8.8.8.8", owner, {gw2}},              // public: every portal with an exit, no client
      {"2606:4700::1111", owner, {}},         // public IPv6: the exit carries none
      {"192.168.1.10", owner, {gw}},          // inside gw-pub's local network, for its owner
      {"192.168.1.10", "mallory", {}},        // ...and for nobody else
      {"::ffff:10.0.0.1", owner, {}},         // private, though written as IPv6
      {"224.0.0.251", owner, {}},             // multicast
      {"fe80::1", owner, {}},                 // link-local
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " for " + c.uid);
    std::vector<size_t> before;
    for (const auto& anchor : all) before.push_back(anchor->ingressStreams().size());
    auto reply = requestStream(*c2, c.ip, c.uid);
    EXPECT_EQ(static_cast<bool>(reply), !c.servers.empty()) << (reply ? "" : reply.error().text());
    for (const auto& server : c.servers) {
      EXPECT_TRUE(eventually([&] {
        auto index = std::find(all.begin(), all.end(), server) - all.begin();
        return server->ingressStreams().size() == before[static_cast<size_t>(index)] + 1;
      })) << server->GetName();
    }
    for (size_t i = 0; i < all.size(); ++i) {
      if (std::find(c.servers.begin(), c.servers.end(), all[i]) != c.servers.end()) continue;
      EXPECT_EQ(all[i]->ingressStreams().size(), before[i]) << all[i]->GetName();
    }
  }

  // Through Stream: the egress end and the serving ingress end agree a key.
  auto egress = c2->Stream("192.168.1.10");
  ASSERT_TRUE(egress) << egress.error().text();
  EXPECT_EQ((*egress)->peerSignature(), gw->signature());
  auto ingress = ingressOf(*gw, (*egress)->streamID());
  ASSERT_TRUE(ingress);
  EXPECT_EQ(ingress->peerSignature(), c2->signature());
  EXPECT_EQ(ingress->ip(), "192.168.1.10");
  expectKeysAgree(**egress, *ingress);
  EXPECT_EQ(c2->metrics()->egressStreamTableSize.value(), 1);

  // Addresses nobody can serve are not even asked for.
  for (const char* ip : {"224.0.0.251", "fe80::1", "127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "not an ip"}) {
    auto refused = c2->Stream(ip);
    ASSERT_FALSE(refused) << ip;
    EXPECT_EQ(refused.error().code(), Errc::invalid) << ip;
  }
  for (const auto& anchor : all) anchor->Stop();
  EXPECT_EQ(gw->metrics()->ingressStreamTableSize.value(), 0);
  EXPECT_EQ(c2->metrics()->egressStreamTableSize.value(), 0);
}

// Public addresses are a public domain's: in a private one no portal
// answers for them, exit or not.
TEST_F(StreamTest, NoPortalOfAPrivateDomainServesPublicAddresses) {
  auto client = stack_.start("laptop-h", testing::anchorOptions(), false, true);
  auto gw = stack_.start("gw-hidden", exitOptions(), true, true);
  ASSERT_TRUE(client && gw);
  auto reply = requestStream(*client, "8.8.8.8", gw->GetUID());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "context ended");
  EXPECT_EQ(gw->ingressStreams().size(), 0u);
  // The portal does answer for its own overlay address.
  EXPECT_TRUE(requestStream(*client, gw->ip()->toString(), client->GetUID()));
  client->Stop();
  gw->Stop();
}

// A responder whose answer does not hold: a ciphertext of the wrong size, or
// an identifier that does not decrypt under the agreed key.
TEST_F(StreamTest, AResponseThatDoesNotHoldFailsTheStreamAndRecordsNothing) {
  auto client = stack_.start("laptop-1", testing::anchorOptions());
  ASSERT_TRUE(client);
  runtime::TaskPool handlers(2);
  runtime::CancelSource ctx;
  std::atomic<int> mode{0};
  auto fake = stack_.controlPlane("f0f0f0f0-0000-4000-8000-0000000000aa", client->domainSignature(), handlers,
                                  ctx.token());
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->startHandling([&](const broker::MqttMessage& publish, const broker::Envelope& envelope) {
    StreamRequest request;
    if (envelope.header.type() != STREAM_REQUEST || !wire::decodeBody(envelope.body, request)) return;
    StreamResponse response;
    response.set_signature(fake->signature());
    auto encapsulation = crypto::mlkem1024::encapsulate(crypto::byteSpan(request.public_key()));
    if (!encapsulation) return;
    if (mode == 0) {
      response.set_cipher(std::string(100, 'c'));
    } else {
      response.set_cipher(encapsulation->ciphertext.data(), encapsulation->ciphertext.size());
      response.set_encrypted_stream_id(std::string(64, 'x'));
    }
    (void)fake->ReplyMsg(publish, STREAM_RESPONSE, response.SerializeAsString());
  }));
  for (int m : {0, 1}) {
    mode = m;
    auto stream = client->Stream("8.8.8.8");
    ASSERT_FALSE(stream) << m;
    EXPECT_TRUE(client->egressStreams().empty());
    EXPECT_EQ(client->metrics()->egressStreamTableSize.value(), 0);
  }
  fake->stopHandling();
  fake->disconnect();
  handlers.stop();
  client->Stop();
}

TEST_F(StreamTest, AnIdleEgressStreamExpiresAndUpdatesEndOnlyTheStreamTheyName) {
  auto options = testing::anchorOptions();
  options.cacheTime = 300ms;  // egress streams live 600 ms, ingress 1.2 s
  auto client = stack_.start("laptop-1", options);
  auto gw = stack_.start("gw-two", exitOptions(), true);
  ASSERT_TRUE(client && gw);

  auto first = client->Stream("8.8.8.8");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(eventually([&] { return client->egressStreams().empty(); }));
  EXPECT_TRUE((*first)->expired());
  EXPECT_EQ(client->metrics()->egressStreamTableSize.value(), 0);
  auto second = client->Stream("8.8.8.8");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE((*second)->streamID(), (*first)->streamID());

  // An update for an identifier nobody has changes nothing; one for the
  // stream's own identifier ends it at once.
  ASSERT_TRUE(gw->StreamUpdate(client->signature(), "00000000-0000-4000-8000-000000000000"));
  EXPECT_TRUE(staysFor([&] { return client->egressStreams().contains("8.8.8.8"); }, 200ms));
  ASSERT_TRUE(gw->StreamUpdate(client->signature(), (*second)->streamID()));
  EXPECT_TRUE(eventually([&] { return (*second)->expired(); }));
  client->Stop();
  gw->Stop();
}

// A key must not seal more packets than its random nonces stay unique for:
// the stream retires it, and the next packet agrees a new one.
TEST_F(StreamTest, AStreamWhoseKeyIsUsedUpExpiresAndTheNextPacketGetsANewKey) {
  auto options = testing::anchorOptions();
  options.streamKeyBudget = {.rekeyAfter = 3, .refuseAfter = 5};
  auto client = stack_.start("laptop-1", options);
  auto gw = stack_.start("gw-two", exitOptions(), true);
  ASSERT_TRUE(client && gw);
  auto first = client->Stream("8.8.8.8");
  ASSERT_TRUE(first) << first.error().text();
  const std::string packet = "packet";
  std::vector<uint8_t> sealed(crypto::PacketSealer::sealedSize(packet.size()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*first)->seal(crypto::byteSpan(packet), sealed));
  EXPECT_TRUE((*first)->expired());
  EXPECT_TRUE(client->egressStreams().empty());
  auto second = client->Stream("8.8.8.8");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE((*second)->streamID(), (*first)->streamID());
  client->Stop();
  gw->Stop();
}

TEST_F(StreamTest, IngressStreamsAreBoundedPerRequesterAndInTotal) {
  auto portalOptions = exitOptions();
  portalOptions.ingressLimits = {.perRequester = 2, .total = 3};
  auto gw = stack_.start("gw-two", portalOptions, true);
  auto c1 = stack_.start("laptop-1", testing::anchorOptions());
  auto c2 = stack_.start("laptop-2", testing::anchorOptions());
  ASSERT_TRUE(gw && c1 && c2);

  EXPECT_TRUE(c1->Stream("8.8.8.8"));
  EXPECT_TRUE(c1->Stream("8.8.4.4"));
  auto third = c1->Stream("1.1.1.1");  // the requester's bound
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "context ended");
  EXPECT_TRUE(c2->Stream("8.8.8.8"));
  auto beyond = c2->Stream("8.8.4.4");  // the total
  ASSERT_FALSE(beyond);
  EXPECT_EQ(gw->ingressStreams().size(), 3u);
  EXPECT_TRUE(log_.contains("Anchor gw-two refused stream requests: too many ingress streams"));
  for (auto* anchor : {gw.get(), c1.get(), c2.get()}) anchor->Stop();
}

}  // namespace
}  // namespace tolvar::anchor
