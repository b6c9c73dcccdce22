// The operator's local-network commands at a real portal anchor, sent by a
// bare control plane through a real mosquitto: every command gets exactly
// one answer, an ack or a nack with its text, whatever its body holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "tests/anchor/mesh_stack.h"
#include "tests/support/captured_log.h"
#include "tolvar/wire/frame.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;

std::string commandBody(const std::string& subnet, const std::string& userId) {
  CmdLocalNetwork command;
  command.set_subnet(subnet);
  command.set_user_id(userId);
  return command.SerializeAsString();
}

TEST(LocalNetworkCommands, EachCommandGetsExactlyOneAnswer) {
  tolvar::testing::CapturedLog log;
  testing::MeshStack stack;
  auto portal = stack.start("gw-pub", testing::anchorOptions(), true);
  ASSERT_TRUE(portal);
  const std::string owner = portal->GetUID();

  // The operator: a bare control plane. Its dispatcher sees every answer
  // that arrives on its topic, the one each request returned included, so
  // a second answer to any command would show there twice.
  runtime::TaskPool handlers(2);
  runtime::CancelSource ctx;
  auto op = stack.controlPlane("0e0e0e0e-0000-4000-8000-0000000000c1", portal->domainSignature(), handlers,
                               ctx.token());
  ASSERT_TRUE(op);
  std::mutex mutex;
  std::vector<std::string> answers;
  ASSERT_TRUE(op->startHandling([&](const broker::MqttMessage&, const broker::Envelope& envelope) {
    if (envelope.header.type() != CMD_ACK && envelope.header.type() != CMD_NACK) return;
    CmdResponse response;
    (void)response.ParseFromString(envelope.body);
    std::lock_guard lock(mutex);
    answers.push_back(response.response());
  }));

  const struct {
    const char* what;
    MessageType type;
    std::string body;
    MessageType answer;
    std::string text;
  } cases[] = {
      {"undecodable add", CMD_ADD_LOCAL_NETWORK, "\xff\xff\xff\x0f", CMD_NACK, "failed to unmarshal add local network"},
      {"undecodable remove", CMD_REMOVE_LOCAL_NETWORK, "\x0a\x7f", CMD_NACK,
       "failed to unmarshal remove local network"},
      {"somebody else's add", CMD_ADD_LOCAL_NETWORK, commandBody("10.9.0.0/24", "mallory"), CMD_NACK,
       "invalid user id"},
      {"no network", CMD_ADD_LOCAL_NETWORK, commandBody("not a network", owner), CMD_NACK,
       "failed to add local network"},
      {"the owner's add", CMD_ADD_LOCAL_NETWORK, commandBody("10.9.0.0/24", owner), CMD_ACK,
       "Successfully added local network 10.9.0.0/24"},
  };
  for (const auto& c : cases) {
    auto reply = op->TransmitMsg(portal->signature(), c.type, c.body);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().text();
    auto opened = op->ParseMsg(*reply);
    ASSERT_TRUE(opened) << c.what;
    EXPECT_EQ(opened->header.type(), c.answer) << c.what;
    CmdResponse response;
    ASSERT_TRUE(response.ParseFromString(opened->body)) << c.what;
    EXPECT_EQ(response.response(), c.text) << c.what;
  }
  EXPECT_TRUE(log.contains("Anchor gw-pub failed to unmarshal add local network: "));
  EXPECT_TRUE(log.contains("Anchor gw-pub failed to unmarshal remove local network: "));
  EXPECT_TRUE(portal->localNetworks().find("10.9.0.0"));

  // A second answer to any of them would have been sent before the answer
  // to this last request, which travels the same way.
  auto last = op->TransmitMsg(portal->signature(), CMD_REMOVE_LOCAL_NETWORK, commandBody("10.9.0.0/24", owner));
  ASSERT_TRUE(last) << last.error().text();
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.text);
  expected.push_back("Successfully removed local network 10.9.0.0/24");
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return answers.size();
  };
  ASSERT_TRUE(testing::eventually([&] { return count() >= expected.size(); }));
  EXPECT_TRUE(testing::staysFor([&] { return count() == expected.size(); }, 300ms));
  {
    std::lock_guard lock(mutex);
    // Handlers run side by side: the order is not the requests'.
    std::sort(answers.begin(), answers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected);
  }

  op->stopHandling();
  op->disconnect();
  handlers.stop();
  portal->Stop();
}

}  // namespace
}  // namespace tolvar::anchor
