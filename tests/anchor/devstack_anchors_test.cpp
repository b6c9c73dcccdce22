// Two anchors against a running scripts/devstack (API server and broker as a
// developer starts them): a client and the seeded portal exchange a request
// and its reply through the broker. devstack_anchors_test.sh starts the stack
// and passes its printed endpoints in the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tolvar/anchor/anchor.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(DevstackAnchors, AClientAndThePortalExchangeARequestAndItsReply) {
  const std::string api = env("DEVSTACK_API"), token = env("DEVSTACK_TOKEN"), domain = env("DEVSTACK_DOMAIN"),
                    region = env("DEVSTACK_REGION");
  if (api.empty()) GTEST_SKIP() << "run through devstack_anchors_test.sh";

  AnchorOptions options;
  options.heartbeatInterval = 1h;
  auto client = Anchor::NewAnchor(false, true, options);
  auto portal = Anchor::NewAnchor(true, true, options);
  auto started = client->Start(api, token, "devstack-laptop", domain, region);
  ASSERT_TRUE(started) << started.error().text();
  started = portal->Start(api, token, "demo-portal", domain, region);
  ASSERT_TRUE(started) << started.error().text();

  CmdLocalNetwork command;
  command.set_subnet("10.99.0.0/24");
  command.set_user_id(portal->GetUID());
  // The portal subscribes on its own connection's task: retry until it hears.
  Result<broker::MqttMessage> reply = Error("no reply");
  for (int attempt = 0; attempt < 5 && !reply; ++attempt) {
    reply = client->TransmitMsg(portal->signature(), CMD_ADD_LOCAL_NETWORK, command.SerializeAsString());
  }
  ASSERT_TRUE(reply) << reply.error().text();
  auto opened = client->ParseMsg(*reply);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.type(), CMD_ACK);
  CmdResponse response;
  ASSERT_TRUE(response.ParseFromString(opened->body));
  EXPECT_EQ(response.response(), "Successfully added local network 10.99.0.0/24");

  client->Stop();
  portal->Stop();
}

}  // namespace
}  // namespace tolvar::anchor
