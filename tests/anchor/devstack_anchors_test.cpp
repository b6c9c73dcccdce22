// Two anchors against a running scripts/devstack (API server and broker as a
// developer starts them): a client and the seeded portal exchange a request
// and its reply through the broker, agree an end-to-end stream to the
// portal's local network, then form a tether and exchange frames on its data
// channel. devstack_anchors_test.sh starts the stack and passes
// its printed endpoints in the environment.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <set>
#include <thread>

#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/crypto/aes_gcm.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Frame texts received by either anchor.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> texts;

  void add(std::span<const std::byte> frame) {
    std::lock_guard lock(mutex);
    texts.emplace(reinterpret_cast<const char*>(frame.data()), frame.size());
    changed.notify_all();
  }
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return texts.count(text) != 0; });
  }
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(DevstackAnchors, AClientAndThePortalExchangeARequestAStreamAndATether) {
  const std::string api = env("DEVSTACK_API"), token = env("DEVSTACK_TOKEN"), domain = env("DEVSTACK_DOMAIN"),
                    region = env("DEVSTACK_REGION");
  if (api.empty()) GTEST_SKIP() << "run through devstack_anchors_test.sh";

  Received received;
  AnchorOptions options;
  options.heartbeatInterval = 1h;
  // The stack lives on loopback; so do the tethers' candidates.
  options.rtc.localAddresses = {"127.0.0.1"};
  options.onDataFrame = [&](const std::string&, std::span<const std::byte> frame) { received.add(frame); };
  auto client = Anchor::NewAnchor(false, true, options);
  auto portal = Anchor::NewAnchor(true, true, options);
  auto started = client->Start(api, token, "devstack-laptop", domain, region);
  ASSERT_TRUE(started) << started.error().text();
  started = portal->Start(api, token, "demo-portal", domain, region);
  ASSERT_TRUE(started) << started.error().text();

  CmdLocalNetwork command;
  command.set_subnet("10.99.0.0/24");
  command.set_user_id(portal->GetUID());
  // Both anchors' subscriptions were acknowledged before their starts
  // returned: the first request is heard.
  auto reply = client->TransmitMsg(portal->signature(), CMD_ADD_LOCAL_NETWORK, command.SerializeAsString());
  ASSERT_TRUE(reply) << reply.error().text();
  auto opened = client->ParseMsg(*reply);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.type(), CMD_ACK);
  CmdResponse response;
  ASSERT_TRUE(response.ParseFromString(opened->body));
  EXPECT_EQ(response.response(), "Successfully added local network 10.99.0.0/24");

  // An end-to-end stream to an address in the portal's local network: a
  // packet sealed at the client opens at the portal.
  auto egress = client->Stream("10.99.0.7");
  ASSERT_TRUE(egress) << egress.error().text();
  EXPECT_EQ((*egress)->peerSignature(), portal->signature());
  auto ingress = portal->ingressStreams().find((*egress)->streamID());
  ASSERT_TRUE(ingress);
  const std::string packet = "a packet for 10.99.0.7";
  std::vector<uint8_t> sealed(crypto::PacketSealer::sealedSize(packet.size()));
  ASSERT_TRUE((*egress)->seal(crypto::byteSpan(packet), sealed));
  std::vector<uint8_t> plaintext(sealed.size());
  auto length = (*ingress)->open(sealed, plaintext);
  ASSERT_TRUE(length) << length.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plaintext.data()), *length), packet);

  auto tether = client->RTC(portal->signature());
  ASSERT_TRUE(tether) << tether.error().text();
  ASSERT_TRUE(eventually([&] {
    return client->dataChans().contains(portal->signature()) && portal->dataChans().contains(client->signature());
  }));
  auto toClient = portal->tethers().find(client->signature());
  ASSERT_TRUE(toClient);
  const std::string up = "frame from the client", down = "frame from the portal";
  ASSERT_TRUE((*tether)->dc()->send(std::as_bytes(std::span(up.data(), up.size()))));
  ASSERT_TRUE((*toClient)->dc()->send(std::as_bytes(std::span(down.data(), down.size()))));
  EXPECT_TRUE(received.waitFor(up));
  EXPECT_TRUE(received.waitFor(down));

  client->Stop();
  portal->Stop();
}

}  // namespace
}  // namespace tolvar::anchor
