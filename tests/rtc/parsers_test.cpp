// The parsers of peer input: SDP, session-description JSON, DCEP, ICE server
// URLs and the DTLS record splitter. Tables of cases, valid and hostile.

#include <gtest/gtest.h>

#include "tolvar/rtc/dcep.h"
#include "tolvar/rtc/dtls_transport.h"
#include "tolvar/rtc/ice_server.h"
#include "tolvar/rtc/sdp.h"
#include "tolvar/rtc/session_description.h"

namespace tolvar::rtc {
namespace {

const std::string kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// The values sit at the lower limits of ICE: a ufrag of 4 characters and a password of 22. The
// refusal cases below search for these very texts in the built SDP, so a change here must be made
// there too.
SdpSession sampleSession() {
  SdpSession session;
  session.iceUfrag = "abcd";
  session.icePassword = "0123456789012345678901";
  session.fingerprint = kFingerprint;
  session.setup = DtlsSetup::Active;
  session.mid = "data";
  session.maxMessageSize = 262144;
  session.candidates = {"candidate:1 1 UDP 2013266431 10.0.0.1 5000 typ host"};
  session.endOfCandidates = true;
  return session;
}

TEST(Sdp, RoundTripsWhatItBuilds) {
  auto parsed = parseSdp(buildSdp(sampleSession(), 42));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->iceUfrag, "abcd");
  EXPECT_EQ(parsed->fingerprint, kFingerprint);
  EXPECT_EQ(parsed->setup, DtlsSetup::Active);
  EXPECT_EQ(parsed->mid, "data");
  // sampleSession() sets no SCTP port, so this 5000 is the default.
  EXPECT_EQ(parsed->sctpPort, 5000);
  EXPECT_EQ(parsed->maxMessageSize, 262144u);
  EXPECT_EQ(parsed->candidates, sampleSession().candidates);
  EXPECT_TRUE(parsed->endOfCandidates);
}

// The fingerprint and ufrag stand before the first m= line and so apply to every section, while
// the password is in the data section itself. The audio section carries its own mid and setup,
// which must not leak into the result: mid is 1 and not 0, setup is actpass and not active.
TEST(Sdp, ReadsABrowserOfferWithSessionLevelAttributesAndOtherSections) {
  std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 " + kFingerprint + "\r\na=ice-ufrag:wxyz\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=setup:active\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-pwd:ABCDEFGHIJKLMNOPQRSTUVWX\r\na=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\n";
  auto parsed = parseSdp(sdp);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->iceUfrag, "wxyz");
  EXPECT_EQ(parsed->mid, "1");
  EXPECT_EQ(parsed->setup, DtlsSetup::ActPass);
  EXPECT_EQ(parsed->maxMessageSize, 65536u);  // RFC 8841: absent means 64 KiB
}

TEST(Sdp, RefusesMalformedDescriptions) {
  std::string good = buildSdp(sampleSession(), 1);
  // Swaps the first occurrence only. If the text is absent, find() gives npos and
  // std::string::replace throws, so a case can't silently test the unchanged description after
  // buildSdp's output changes.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string copy = good;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  // Apart from the first two, each case takes the good description and changes one thing, so a
  // refusal can be pinned on that change. The oversized one appends kMaxSdpSize characters and is
  // therefore over the limit however long the good part is.
  struct Case {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"empty", ""},
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\n"},
      {"no data section", replace("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 RTP/AVP 0")},
      {"rejected section", replace("m=application 9", "m=application 0")},
      {"no ufrag", replace("a=ice-ufrag:abcd", "a=x:y")},
      {"short password", replace("a=ice-pwd:0123456789012345678901", "a=ice-pwd:short")},
      {"bad ice chars", replace("a=ice-ufrag:abcd", "a=ice-ufrag:ab cd!")},
      {"sha-1 only", replace("a=fingerprint:sha-256", "a=fingerprint:sha-1")},
      {"short fingerprint", replace(kFingerprint, "AB:CD")},
      {"non-hex fingerprint", replace("AB:CD:EF:01", "ZZ:CD:EF:01")},
      {"holdconn", replace("a=setup:active", "a=setup:holdconn")},
      {"bad port", replace("a=sctp-port:5000", "a=sctp-port:70000")},
      {"bad size", replace("a=max-message-size:262144", "a=max-message-size:-1")},
      {"oversized", good + std::string(kMaxSdpSize, 'x')},
  };
  for (const auto& c : cases) {
    auto parsed = parseSdp(c.sdp);
    EXPECT_FALSE(parsed.ok()) << c.name;
    // EXPECT_FALSE lets the loop go on, so error() is read only when there is one.
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().code(), Errc::invalid) << c.name;
    }
  }
}

TEST(Sdp, BoundsTheCandidatesItKeeps) {
  std::string sdp = buildSdp(sampleSession(), 1);
  // With the sample's own candidate this makes 501. The excess must be dropped without refusing
  // the description. The added lines come to 500 * 43 = 21500 bytes, which must stay below
  // kMaxSdpSize or the parse would fail for its size instead.
  for (int i = 0; i < 500; ++i) sdp += "a=candidate:1 1 UDP 1 10.0.0.1 1 typ host\r\n";
  auto parsed = parseSdp(sdp);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->candidates.size(), kMaxSdpCandidates);
}

TEST(SessionDescriptionJson, RoundTripsAndRefusesBadShapes) {
  SessionDescription offer{SdpType::Offer, "v=0\r\n"};
  auto back = SessionDescription::fromJson(offer.toJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->type, SdpType::Offer);
  EXPECT_EQ(back->sdp, "v=0\r\n");
  // Pins the exact text: sdp before type, and line ends as JSON escapes, since the raw literal
  // holds backslashes and not control characters.
  EXPECT_EQ(offer.toJson(), R"({"sdp":"v=0\r\n","type":"offer"})");
  for (const char* bad : {"", "null", "[]", "{\"type\":\"offer\"}", "{\"type\":\"pranswer\",\"sdp\":\"\"}",
                          "{\"type\":1,\"sdp\":\"\"}", "{\"type\":\"answer\",\"sdp\":7}", "{\"type\":"}) {
    EXPECT_FALSE(SessionDescription::fromJson(bad).ok()) << bad;
  }
}

TEST(Dcep, EncodesAndDecodesOpen) {
  DcepOpen open;
  open.label = "data";
  open.protocol = "p";
  auto bytes = encodeDcepOpen(open);
  // A fixed header of 12 bytes, then the label (4) and the protocol (1), without terminators.
  ASSERT_EQ(bytes.size(), 12u + 4 + 1);
  EXPECT_EQ(std::to_integer<int>(bytes[0]), 0x03);
  auto decoded = decodeDcepOpen(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->label, "data");
  EXPECT_EQ(decoded->protocol, "p");
  EXPECT_EQ(decoded->channelType, 0);
  EXPECT_EQ(*dcepMessageType(encodeDcepAck()), DcepType::Ack);
}

TEST(Dcep, RefusesTruncatedAndUnknownMessages) {
  // Tries every proper prefix of the 17 bytes: sizes 0 to 11 cut the header, 12 to 16 cut the
  // label, whose length field still promises 5.
  auto full = encodeDcepOpen(DcepOpen{0, 0, 0, "label", ""});
  for (size_t size = 0; size < full.size(); ++size) {
    EXPECT_FALSE(decodeDcepOpen(std::span(full).first(size)).ok()) << size;
  }
  std::vector<std::byte> unknown{std::byte{0x07}};
  EXPECT_FALSE(dcepMessageType(unknown).ok());
  EXPECT_FALSE(dcepMessageType({}).ok());
}

TEST(IceServerUrl, ParsesStunAndTurnAndRefusesTheRest) {
  auto turn = parseIceServerUrl("turn:relay.example.org:3478?transport=udp");
  ASSERT_TRUE(turn.ok());
  EXPECT_TRUE(turn->turn);
  EXPECT_EQ(turn->host, "relay.example.org");
  EXPECT_EQ(turn->port, 3478);
  // The brackets only keep the address's colons apart from the port's and are not part of the
  // host.
  auto stun = parseIceServerUrl("stun:[2001:db8::1]:19302");
  ASSERT_TRUE(stun.ok());
  EXPECT_EQ(stun->host, "2001:db8::1");
  EXPECT_EQ(stun->port, 19302);
  EXPECT_EQ(parseIceServerUrl("stun:example.org")->port, 3478);
  // TURN over TLS or TCP is refused, as are ports outside 1 to 65535 and a bracket left open.
  for (const char* bad : {"turns:x:5349", "turn:x:3478?transport=tcp", "http://x", "stun:", "stun:x:0",
                          "stun:x:99999", "stun:[::1"}) {
    EXPECT_FALSE(parseIceServerUrl(bad).ok()) << bad;
  }
}

TEST(IceServerUrl, ResolvesLiteralsAtOnceAndNamesFromTheHostsFile) {
  // One millisecond is enough because a literal address needs no lookup.
  EXPECT_EQ(*resolveHost("127.0.0.1", std::chrono::milliseconds(1)), "127.0.0.1");
  EXPECT_EQ(*resolveHost("::1", std::chrono::milliseconds(1)), "::1");
  auto localhost = resolveHost("localhost", std::chrono::seconds(5));
  ASSERT_TRUE(localhost.ok()) << localhost.error().text();
  EXPECT_TRUE(*localhost == "127.0.0.1" || *localhost == "::1");
}

TEST(DtlsRecords, GroupsWholeRecordsIntoDatagrams) {
  // Builds a DTLS record: a header of 13 bytes whose last two hold the body length, high byte
  // first. A body of 500 gives 0x01 0xF4.
  auto record = [](size_t body) {
    std::vector<std::byte> bytes(13 + body, std::byte{0x16});
    bytes[11] = std::byte(body >> 8);
    bytes[12] = std::byte(body & 0xff);
    return bytes;
  };
  std::vector<std::byte> flight;
  for (size_t body : {500, 500, 500, 100}) {
    auto r = record(body);
    flight.insert(flight.end(), r.begin(), r.end());
  }
  // Two records of 513 make 1026 bytes; a third would make 1539, over the limit of 1200, so it
  // opens the second datagram, which the 113-byte record joins.
  auto datagrams = splitRecords(flight, 1200);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].size(), 2u * 513);
  EXPECT_EQ(datagrams[1].size(), 513u + 113);
  // A truncated header or a length past the end never reads beyond the data.
  std::vector<std::byte> broken = record(50);
  // The length now reads 0xFF32, or 65330, with only 50 bytes behind it. The data still comes out
  // as one datagram, as do the 5 bytes below, too few to hold a length field.
  broken[11] = std::byte{0xff};
  EXPECT_EQ(splitRecords(broken, 1200).size(), 1u);
  EXPECT_EQ(splitRecords(std::span(broken).first(5), 1200).size(), 1u);
}

}  // namespace
}  // namespace tolvar::rtc
