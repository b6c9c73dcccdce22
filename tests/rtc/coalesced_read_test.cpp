// Reads that hold several datagrams: split back into DTLS records and STUN
// messages, whatever the bytes, and a binding request among them answered
// as the ICE agent answers it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dtls_record.h"
#include "stun_messages.h"
#include "tolvar/rtc/coalesced_read.h"
#include "tolvar/rtc/coalesced_stun.h"

namespace tolvar::rtc {
namespace {

using Bytes = std::vector<std::byte>;

using testing::dtlsRecord;

// A STUN header of `type` announcing `length` bytes of attributes, followed
// by `present` of them.
Bytes stunMessage(uint16_t type, size_t length, size_t present, uint32_t cookie = 0x2112A442) {
  // The buffer has the 20-byte header plus the attributes really present. Since `length` is only
  // written into the header, the two can disagree, which is how truncated messages are made. Bytes
  // not set below, the transaction ID among them, keep the filler 0x5c.
  Bytes message(20 + present, std::byte{0x5c});
  message[0] = std::byte(static_cast<uint8_t>(type >> 8));
  message[1] = std::byte(static_cast<uint8_t>(type));
  message[2] = std::byte(static_cast<uint8_t>(length >> 8));
  message[3] = std::byte(static_cast<uint8_t>(length));
  // Writes the cookie in network byte order: 0x2112A442 becomes 21 12 A4 42 in bytes 4 to 7.
  for (int i = 0; i < 4; ++i) message[4 + i] = std::byte(static_cast<uint8_t>(cookie >> (24 - 8 * i)));
  return message;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// `size` must not exceed bytes.size(), or the end iterator would lie past the vector.
Bytes prefix(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size)); }

using Pieces = std::vector<std::pair<ReadPiece, Bytes>>;

Pieces split(const Bytes& read) {
  // Exactly the read's bytes on the heap, so that ASan sees any read past it.
  auto copy = std::make_unique<std::byte[]>(read.size());
  if (!read.empty()) std::memcpy(copy.get(), read.data(), read.size());
  Pieces pieces;
  // The spans point into the heap copy, which is freed on return, so the callback copies each
  // piece out.
  forEachReadPiece(std::span<const std::byte>(copy.get(), read.size()),
                   [&](ReadPiece kind, std::span<const std::byte> piece) {
                     pieces.emplace_back(kind, Bytes(piece.begin(), piece.end()));
                   });
  return pieces;
}

// Splitting goes from the front and stops at the first bytes that are neither a whole record nor a
// whole STUN message; what was found before is kept. If even the first piece is not recognised,
// the entire read is passed on as Dtls, so that nothing is lost silently. An empty read gives no
// piece at all.
TEST(CoalescedRead, IsSplitIntoItsWholeRecordsAndStunMessages) {
  constexpr auto D = ReadPiece::Dtls;
  constexpr auto S = ReadPiece::Stun;
  // The first argument is the size of the whole record, header included: 13 bytes are exactly a
  // DTLS record header, hence the record without payload.
  const Bytes a = dtlsRecord(1200, 1), b = dtlsRecord(1200, 2), c = dtlsRecord(60, 3, 22), empty = dtlsRecord(13, 4);
  const Bytes request = stunMessage(0x0001, 80, 80), answer = stunMessage(0x0101, 44, 44);
  const Bytes bare = stunMessage(0x0011, 0, 0);  // an indication without attributes
  // Differs from the real cookie only in its last bit, so the check has to compare all 32 bits.
  const Bytes badCookie = stunMessage(0x0001, 80, 80, 0x2112A443);
  const Bytes pastTheEnd = stunMessage(0x0001, 80, 40);
  // All 78 announced bytes are present, so only the rule that STUN lengths are multiples of 4 can
  // reject it.
  const Bytes oddLength = stunMessage(0x0001, 78, 78);
  const Bytes garbage(333, std::byte{0xee});
  struct Case {
    const char* name;
    Bytes read;
    Pieces pieces;
  };
  // Each row has the read and the pieces expected from it, in order. In the bad-cookie row the
  // intact record b is dropped as well: there is no search for a new start after unrecognised
  // bytes.
  const Case cases[] = {
      {"one record", a, {{D, a}}},
      {"datagrams read together", join({a, b, c}), {{D, a}, {D, b}, {D, c}}},
      {"a record without payload", join({empty, a}), {{D, empty}, {D, a}}},
      {"a STUN request ends the train", join({a, b, request}), {{D, a}, {D, b}, {S, request}}},
      {"a STUN answer ends the train", join({a, answer}), {{D, a}, {S, answer}}},
      {"a STUN message in the middle", join({a, request, b}), {{D, a}, {S, request}, {D, b}}},
      {"STUN messages back to back, one bare", join({request, bare, answer}), {{S, request}, {S, bare}, {S, answer}}},
      {"a STUN message alone", request, {{S, request}}},
      {"a STUN header cut short at the end", join({a, prefix(request, 19)}), {{D, a}}},
      {"a STUN length past the end", join({a, pastTheEnd}), {{D, a}}},
      {"a STUN length that is no multiple of 4", join({a, oddLength}), {{D, a}}},
      {"a bad magic cookie", join({a, badCookie, b}), {{D, a}}},
      {"garbage after a record", join({a, garbage}), {{D, a}}},
      {"a record cut short at the end", join({a, prefix(b, 700)}), {{D, a}}},
      {"a record header cut short at the end", join({a, prefix(b, 12)}), {{D, a}}},
      {"garbage alone: passed whole", garbage, {{D, garbage}}},
      {"a bad cookie alone: passed whole", badCookie, {{D, badCookie}}},
      {"a first record longer than the read: passed whole", prefix(a, 700), {{D, prefix(a, 700)}}},
      {"one byte", Bytes{std::byte{0}}, {{D, Bytes{std::byte{0}}}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.read), c.pieces);
  }
}

// The train has 1200 + 1200 + 100 = 2500 bytes and is cut at each length from 0 to 2500. Cut at
// 2450, the two records cover 2400 bytes and the 50 bytes of the STUN message are left out.
TEST(CoalescedRead, EveryCutOfATrainEndsCleanlyAtAWholePiece) {
  const Bytes train = join({dtlsRecord(1200, 1), dtlsRecord(1200, 2), stunMessage(0x0001, 80, 80)});
  for (size_t size = 0; size <= train.size(); ++size) {
    size_t covered = 0;
    for (const auto& [kind, piece] : split(prefix(train, size))) covered += piece.size();
    EXPECT_LE(covered, size);
  }
}

// The storage is zeroed first, so fields not set here are zero. `address` must be a dotted IPv4
// address, as the result of inet_pton is not checked.
sockaddr_storage ipv4(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, address, &in->sin_addr);
  return storage;
}

// The peer builds a request, the code under test answers it, and the peer then checks that answer
// with the same password. The address it reads from the answer must be the one given in the
// context as the request's source.
TEST(CoalescedStun, ABindingRequestIsAnsweredAsTheAgentAnswersIt) {
  testing::StunPeer peer;
  const std::string ufrag = "lcl7", password = "local-password-of-22-ch";
  // The false says that our side is not controlling, while the true in the request below says that
  // the peer is. The roles have to be opposite for an answer.
  StunAnswerContext context{ufrag, password, false, ipv4("10.81.0.2", 40123)};
  Bytes request = peer.bindingRequest(ufrag, password, true);
  EXPECT_EQ(stunKind(request), StunKind::BindingRequest);
  auto answer = answerBindingRequest(request, context);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(stunKind(*answer), StunKind::Response);
  auto mapped = peer.checkAnswer(*answer, password);
  ASSERT_TRUE(mapped.has_value()) << "the peer does not take the answer";
  auto* in = reinterpret_cast<const sockaddr_in*>(&*mapped);
  ASSERT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 40123);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &in->sin_addr, text, sizeof text), "10.81.0.2");
  // Once only: a second answer to the same transaction is not taken.
  EXPECT_FALSE(peer.checkAnswer(*answer, password).has_value());
}

TEST(CoalescedStun, RequestsTheAgentWouldRefuseAreNotAnswered) {
  const std::string ufrag = "lcl7", password = "local-password-of-22-ch";
  testing::StunPeer peer;
  auto tampered = peer.bindingRequest(ufrag, password, true);
  // Changes a single bit halfway through an otherwise valid request, leaving its size as it was.
  tampered[tampered.size() / 2] ^= std::byte{1};
  auto cut = peer.bindingRequest(ufrag, password, true);
  // A FINGERPRINT attribute takes 8 bytes, 4 of type and length and 4 of CRC, and comes last in a
  // STUN message.
  cut.resize(cut.size() - 8);  // no fingerprint
  // Lowers the announced length by the same 8, so that the header still agrees with the bytes and
  // the missing fingerprint is the only reason to refuse. Only the low length byte is changed,
  // which is right as long as it is at least 8.
  cut[3] = std::byte(static_cast<uint8_t>(std::to_integer<unsigned>(cut[3]) - 8));
  Bytes notARequest = stunMessage(0x0101, 0, 0);
  struct Case {
    const char* name;
    Bytes request;
    bool controlling;
  };
  // The first rows each spoil one thing in a request that would otherwise be answered. In the two
  // role rows the request itself is valid, but its role equals the context's: true with true, then
  // false with false.
  const Case cases[] = {
      {"another password", peer.bindingRequest(ufrag, "someone-elses-password", true), false},
      {"another ufrag", peer.bindingRequest("else", password, true), false},
      {"a flipped bit", tampered, false},
      {"no fingerprint", cut, false},
      {"both controlling", peer.bindingRequest(ufrag, password, true), true},
      {"both controlled", peer.bindingRequest(ufrag, password, false), false},
      {"an answer, not a request", notARequest, false},
      {"garbage", Bytes(48, std::byte{0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StunAnswerContext context{ufrag, password, c.controlling, ipv4("10.81.0.2", 40123)};
    EXPECT_FALSE(answerBindingRequest(c.request, context).ok());
  }
}

// The class sits in bits 0x0100 and 0x0010 of the type: neither set is a request, 0x0010 alone an
// indication, 0x0100 alone a success and both an error. 0x0111 has both, so it is a Response.
// 0x0003 is a request by class but of another method, hence Other.
TEST(CoalescedStun, KindsFollowTheClassBits) {
  EXPECT_EQ(stunKind(stunMessage(0x0001, 0, 0)), StunKind::BindingRequest);
  EXPECT_EQ(stunKind(stunMessage(0x0101, 0, 0)), StunKind::Response);
  EXPECT_EQ(stunKind(stunMessage(0x0111, 0, 0)), StunKind::Response);  // error
  EXPECT_EQ(stunKind(stunMessage(0x0011, 0, 0)), StunKind::Indication);
  EXPECT_EQ(stunKind(stunMessage(0x0003, 0, 0)), StunKind::Other);  // TURN Allocate
  // One byte short of the 20-byte header, so even a valid type field does not make it a request.
  EXPECT_EQ(stunKind(prefix(stunMessage(0x0001, 0, 0), 19)), StunKind::Other);
}

}  // namespace
}  // namespace tolvar::rtc
