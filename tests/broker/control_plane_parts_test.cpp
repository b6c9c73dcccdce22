// The pieces between the MQTT session and the anchor: envelope, router and
// correlator.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

#include "tolvar/broker/correlator.h"
#include "tolvar/broker/envelope.h"
#include "tolvar/broker/topic_router.h"

namespace tolvar::broker {
namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kKey(32, 7);
// It has the same length as kKey, so a failure to open with it comes from the key's bytes and not
// from their number.
const std::vector<uint8_t> kOtherKey(32, 8);

TEST(Envelope, SealsAWholeFrameAndOpensItBack) {
  ArpRequest request;
  request.set_signature("peer");
  auto sealed = sealEnvelope(ARP_REQUEST, request.SerializeAsString(), kKey);
  ASSERT_TRUE(sealed);
  // nonce + (4-byte length + header + body) + tag; nothing in clear.
  const std::string frame = "\x00\x00\x00\x06\x08\x05\x10\x01\x18\x06"s;
  // The request serializes to 6 bytes (tag, length, "peer"), which is also the last byte of the
  // header. The sum is 12 + 10 + 6 + 16 = 44.
  EXPECT_EQ(sealed->size(), 12 + frame.size() + request.ByteSizeLong() + 16);

  auto opened = openEnvelope(crypto::textView(*sealed), kKey);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->header.type(), ARP_REQUEST);
  EXPECT_EQ(opened->body, request.SerializeAsString());
}

TEST(Envelope, TellsAWrongKeyFromAMalformedFrame) {
  auto sealed = sealEnvelope(STREAM_UPDATE, "body", kKey);
  ASSERT_TRUE(sealed);
  // Starts as false, so the check for true below passes only if openEnvelope fills it in. The same
  // object serves all three failures, so each call has to overwrite what the last one left.
  OpenError failure{false, Error("")};
  ASSERT_FALSE(openEnvelope(crypto::textView(*sealed), kOtherKey, &failure));
  EXPECT_TRUE(failure.decryption);
  EXPECT_TRUE(failure.error.text().starts_with("failed to decrypt: ")) << failure.error.text();

  // Decrypts fine, but its lengths run past its end.
  const std::string lying = "\x00\x00\x00\x06\x08\x05\x10\x01\x18\x7f" "abc"s;
  // Encrypting directly goes round sealEnvelope, which would have written matching lengths.
  auto forged = crypto::encrypt(crypto::byteSpan(lying), kKey);
  ASSERT_TRUE(forged);
  ASSERT_FALSE(openEnvelope(crypto::textView(*forged), kKey, &failure));
  EXPECT_FALSE(failure.decryption);
  EXPECT_EQ(failure.error.text(), "malformed control envelope: frame is truncated");

  // Five bytes can't hold even the 12-byte nonce and the 16-byte tag, and this counts as a
  // decryption failure, not as a malformed frame.
  ASSERT_FALSE(openEnvelope("short", kKey, &failure));
  EXPECT_TRUE(failure.decryption);
}

MqttMessage onTopic(std::string topic) {
  MqttMessage m;
  m.topic = std::move(topic);
  return m;
}

TEST(TopicRouter, CallsTheHandlersOfATopicInRegistrationOrder) {
  TopicRouter router;
  std::vector<std::string> calls;
  router.add("anchor", [&](const MqttMessage&) { calls.push_back("correlator"); });
  // The value add returns identifies this one handler, so removing it leaves the other handler of
  // the same topic in place.
  const auto dispatcher = router.add("anchor", [&](const MqttMessage&) { calls.push_back("dispatcher"); });
  router.add("domain", [&](const MqttMessage&) { calls.push_back("domain"); });

  router.route(onTopic("anchor"));
  router.route(onTopic("other"));
  router.remove(dispatcher);
  router.route(onTopic("anchor"));
  EXPECT_EQ(calls, (std::vector<std::string>{"correlator", "dispatcher", "correlator"}));
}

MqttMessage replyTo(const PublishProperties& request, std::string payload) {
  MqttMessage reply = onTopic(request.responseTopic);
  reply.payload = std::move(payload);
  reply.hasProperties = true;
  reply.identifier = "replier";
  // The echoed correlation data is what ties a reply to its waiting request.
  reply.correlationData = request.correlationData;
  return reply;
}

TEST(Correlator, TheFirstReplyWinsAndLaterOnesAreDropped) {
  Correlator correlator("me");
  // Starts as true so that the final check proves the second deliver returned false.
  bool laterDelivered = true;
  auto reply = correlator.request(
      [&](const PublishProperties& p) {
        EXPECT_EQ(p.responseTopic, "me");
        EXPECT_EQ(p.identifier, "sig");
        // Several anchors answer a domain-wide request.
        std::thread([&correlator, p, &laterDelivered] {
          EXPECT_TRUE(correlator.deliver(replyTo(p, "first")));
          laterDelivered = correlator.deliver(replyTo(p, "second"));
        }).join();
        return success();
      },
      PublishProperties{"sig", "", std::nullopt}, Clock::now() + 5s, {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "first");
  EXPECT_FALSE(laterDelivered);
  EXPECT_EQ(correlator.pending(), 0u);
}

TEST(Correlator, ARequestWithoutReplyEndsAtItsDeadlineOrCancellation) {
  Correlator correlator("me");
  PublishProperties sent;
  // Keeps the properties that were sent, so that the late reply below carries correlation data
  // that was really in use.
  auto timedOut = correlator.request([&](const PublishProperties& p) { sent = p; return success(); }, {},
                                     Clock::now() + 20ms, {});
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "context ended");
  EXPECT_FALSE(correlator.deliver(replyTo(sent, "late")));  // dropped, nobody waits

  std::stop_source cancel;
  // The stop is requested before the request begins, so it must end without waiting out its 5 s
  // deadline. The error text is the same as for a time-out.
  cancel.request_stop();
  auto cancelled = correlator.request([](const PublishProperties&) { return success(); }, {}, Clock::now() + 5s,
                                      cancel.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "context ended");

  // With no repeat interval given, a refused publish ends the request with the publish's own
  // error.
  auto refused = correlator.request([](const PublishProperties&) { return Status(Error("not connected")); }, {},
                                    Clock::now() + 5s, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not connected");
  EXPECT_EQ(correlator.pending(), 0u);
}

// A domain-wide question nobody answered yet is asked again, under the
// same correlation data, until someone answers: a member that was away the
// first time (a portal restarting) answers a later one. A publish refused
// meanwhile only waits for the next turn.
TEST(Correlator, AnUnansweredRequestIsAskedAgainUntilSomeoneAnswers) {
  Correlator correlator("me");
  std::vector<std::string> asked;
  auto reply = correlator.request(
      [&](const PublishProperties& p) -> Status {
        asked.push_back(*p.correlationData);
        if (asked.size() == 2) return Error("not connected");
        // The first turn is published but stays unanswered, the second is refused, and the third
        // gets its reply before the callback returns.
        if (asked.size() == 3) std::thread([&correlator, p] { correlator.deliver(replyTo(p, "back")); }).join();
        return success();
      },
      {}, Clock::now() + 10s, {}, 5ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "back");
  // Exactly three: the refused turn counts as asked, and no turn follows the answer.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], asked[2]);
  EXPECT_EQ(correlator.pending(), 0u);
}

TEST(Correlator, CorrelationDataIsUniqueAcrossThreads) {
  Correlator correlator("me");
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread appends only to its own list, and the outer vector already has its full
        // size, so no lock is needed. The jthreads join at the end of the block, before the lists
        // are read.
        for (int i = 0; i < kEach; ++i) made[t].push_back(correlator.nextCorrelationData());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  // The set drops duplicates, so a single repeat among the 4 * 5000 = 20000 values would leave it
  // short.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  // Decimal nanoseconds since the epoch: 19 digits in this century.
  EXPECT_EQ(made[0][0].size(), 19u);
}

}  // namespace
}  // namespace tolvar::broker
