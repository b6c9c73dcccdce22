// The pieces of the data path that need no mesh: the data frame as built
// and as read back (by us and by any protocol-buffer decoder), the bounds of
// its reader, the destination read from outbound IP headers, and the
// limiter of per-peer updates.
#include <gtest/gtest.h>

#include <cstring>

#include "tolvar/anchor/data_frame.h"
#include "tolvar/anchor/ip_header.h"
#include "tolvar/anchor/update_limiter.h"
#include "tolvar/wire/frame.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;

// The span borrows the string's bytes, so the string must outlive it and anything parsed from it.
std::span<const std::byte> bytesOf(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

DataFrameBuffer sampleFrame(size_t sealedSize) {
  auto frame = buildDataFrame("0b6f0c4e-3d4c-4a59-9d1e-2c8b1d2e9f00", "stream-7", sealedSize);
  // Writing through sealed fills the payload inside frame.bytes, which is what the parser is given
  // later. The pattern steps by 7 modulo 256, so neighbouring bytes differ and a payload read one
  // byte off would not compare equal.
  for (size_t i = 0; i < frame.sealed.size(); ++i) frame.sealed[i] = static_cast<uint8_t>(i * 7);
  return frame;
}

TEST(DataFrameTest, ABuiltFrameReadsBackHereAndAsTheSharedFrameWithItsDataRecord) {
  // Zero gives an empty payload. 127 and 128 sit on either side of the point where a
  // protocol-buffer length grows from one byte to two, and 70000 needs three, so the builder's
  // length arithmetic is tried at each width.
  for (size_t sealedSize : {size_t{0}, size_t{28}, size_t{127}, size_t{128}, size_t{1428}, size_t{70000}}) {
    SCOPED_TRACE(sealedSize);
    auto frame = sampleFrame(sealedSize);
    auto parsed = parseDataFrame(frame.bytes);
    ASSERT_EQ(parsed.fault, DataFrameFault::none);
    EXPECT_EQ(parsed.view.dst, "0b6f0c4e-3d4c-4a59-9d1e-2c8b1d2e9f00");
    EXPECT_EQ(parsed.view.streamID, "stream-7");
    // Fatal, because std::equal below takes no end for the second range and would read past a
    // shorter one.
    ASSERT_EQ(parsed.view.encryptedData.size(), sealedSize);
    EXPECT_TRUE(std::equal(frame.sealed.begin(), frame.sealed.end(), parsed.view.encryptedData.begin()));

    // The same bytes go through the shared decoder as well, so a mistake made alike in the builder
    // and its own parser cannot pass unnoticed.
    auto shared = wire::decodeFrame(std::string_view(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size()));
    ASSERT_TRUE(shared) << shared.error().text();
    EXPECT_EQ(shared->header.type(), DATA);
    EXPECT_EQ(shared->header.version(), 1u);
    Data data;
    ASSERT_TRUE(wire::decodeBody(shared->body, data));
    EXPECT_EQ(data.dst(), parsed.view.dst);
    EXPECT_EQ(data.stream_id(), parsed.view.streamID);
    EXPECT_EQ(data.encrypted_data().size(), sealedSize);
  }
}

TEST(DataFrameTest, AFrameEncodedByAProtocolBufferEncoderReadsTheSame) {
  Data data;
  data.set_dst("peer");
  data.set_stream_id("id-1");
  data.set_encrypted_data(std::string(40, 'x'));
  // The opposite direction: the general encoder writes the frame and the data path's own parser
  // reads it.
  auto frame = wire::encodeFrame(DATA, data);
  ASSERT_TRUE(frame);
  auto parsed = parseDataFrame(bytesOf(*frame));
  ASSERT_EQ(parsed.fault, DataFrameFault::none);
  EXPECT_EQ(parsed.view.dst, "peer");
  EXPECT_EQ(parsed.view.streamID, "id-1");
  EXPECT_EQ(parsed.view.encryptedData.size(), 40u);
}

TEST(DataFrameTest, TruncatedAndForgedFramesAreFaultsOfTheRightPart) {
  auto good = sampleFrame(100);
  const std::string whole(reinterpret_cast<const char*>(good.bytes.data()), good.bytes.size());
  // A frame starts with a four-byte header length, then the header, then the body. Cutting at
  // headerEnd - 1 therefore loses just the header's last byte.
  const size_t headerEnd = 4 + wire::readPreHeader(std::span<const uint8_t, 4>(
                                   reinterpret_cast<const uint8_t*>(whole.data()), 4));
  struct Case {
    const char* what;
    std::string bytes;
    DataFrameFault fault;
  };
  std::string hugeHeader = whole;
  // The length is big-endian, so this changes its highest byte and claims at least 0x7f000000
  // bytes, about two billion.
  hugeHeader[0] = '\x7f';  // header length far past the end
  Header header;
  header.set_type(DATA);
  header.set_version(1);
  // Only four body bytes follow, and they form a valid field holding "hi", so the declared length
  // is the one thing wrong.
  header.set_length(4000);  // body length past the end
  std::string encodedHeader = header.SerializeAsString();
  std::string overrun(4, '\0');
  // The encoded header is a few bytes long, so its length fits the lowest of the four prefix bytes
  // and the other three stay zero.
  overrun[3] = static_cast<char>(encodedHeader.size());
  overrun += encodedHeader + "\x0a\x02hi";
  // A fault names the part that could not be read: header up to headerEnd, body after it. The case
  // with leading zero bytes passes its size, as a string built from the bare literal would end at
  // the first zero.
  const std::vector<Case> cases = {
      {"empty", "", DataFrameFault::header},
      {"three bytes", whole.substr(0, 3), DataFrameFault::header},
      {"header cut", whole.substr(0, headerEnd - 1), DataFrameFault::header},
      {"header length past the end", hugeHeader, DataFrameFault::header},
      {"header not a record", std::string("\0\0\0\2\xff\xff", 6), DataFrameFault::header},
      {"body cut", whole.substr(0, whole.size() - 1), DataFrameFault::body},
      {"body length past the end", overrun, DataFrameFault::body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of exactly its size, so that a read past it is one the address
    // sanitizer sees.
    std::vector<std::byte> exact(c.bytes.size());
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (!exact.empty()) std::memcpy(exact.data(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(parseDataFrame(exact).fault, c.fault);
  }
}

TEST(DataFrameTest, BodyFieldsThatRunPastTheBodyOrUseUnknownWireTypesAreBodyFaults) {
  // The header declares the body's true size, so a fault in these cases can come only from the
  // fields inside the body.
  auto frameWithBody = [](const std::string& body) {
    Header header;
    header.set_type(DATA);
    header.set_version(1);
    header.set_length(static_cast<uint32_t>(body.size()));
    const std::string encoded = header.SerializeAsString();
    std::string frame(4, '\0');
    frame[3] = static_cast<char>(encoded.size());
    return frame + encoded + body;
  };
  struct Case {
    const char* what;
    std::string body;
    DataFrameFault fault;
  };
  // A tag byte is the field number times eight plus the wire type. 0x0a is field 1 with a length,
  // and the first case claims 16 bytes where three follow; its literal is split because "abc"
  // would otherwise be read as hex digits of the escape. 0x0b opens group 1 while 0x14 closes
  // group 2, hence the mismatch. In the skipped cases 0x20 is a varint in field 4 and 0x2d four
  // fixed bytes in field 5, and the destination "z" must still be found.
  const std::vector<Case> cases = {
      {"field longer than the body", std::string("\x0a\x10" "abc", 5), DataFrameFault::body},
      {"varint that never ends", std::string("\x08\xff\xff\xff", 4), DataFrameFault::body},
      {"group never ended", std::string("\x0b", 1), DataFrameFault::body},
      {"end of a group never started", std::string("\x0c", 1), DataFrameFault::body},
      {"group ended by another field's end", std::string("\x0b\x14", 2), DataFrameFault::body},
      {"field number zero", std::string("\x02\x00", 2), DataFrameFault::body},
      {"unknown fields skipped", std::string("\x20\x05\x0a\x01z\x2d\x01\x02\x03\x04", 10), DataFrameFault::none},
      // A group under a known field's number is an unknown field to skip.
      {"groups skipped whole", std::string("\x13\x0a\x01y\x14\x0a\x01z", 8), DataFrameFault::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string frame = frameWithBody(c.body);
    std::vector<std::byte> exact(frame.size());
    std::memcpy(exact.data(), frame.data(), frame.size());
    auto parsed = parseDataFrame(exact);
    EXPECT_EQ(parsed.fault, c.fault);
    // The view is checked only for frames that parsed.
    if (c.fault == DataFrameFault::none) {
      EXPECT_EQ(parsed.view.dst, "z");
    }
  }
}

std::vector<uint8_t> ipv4To(std::array<uint8_t, 4> dst, size_t size = 20, uint8_t ihl = 5) {
  std::vector<uint8_t> packet(size);
  // The high half of the byte is version 4, the low half the header length in 32-bit words: 5
  // gives 0x45 and means 20 bytes.
  if (size > 0) packet[0] = static_cast<uint8_t>(0x40 | ihl);
  // The destination occupies bytes 16 to 19, so it is written only when the packet is long enough
  // to hold it.
  if (size >= 20) std::copy(dst.begin(), dst.end(), packet.begin() + 16);
  return packet;
}

TEST(IpHeaderTest, TheDestinationComesFromWholeHeadersOnly) {
  std::vector<uint8_t> v6(40);
  // Version 6 in the high half; the destination fills bytes 24 to 39 of the fixed 40-byte header,
  // here 2001:db8::1.
  v6[0] = 0x60;
  v6[24] = 0x20;
  v6[25] = 0x01;
  v6[26] = 0x0d;
  v6[27] = 0xb8;
  v6[39] = 0x01;
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    IpDestination::Fault fault;
    std::string address;
  };
  // Header lengths are in words: 6 is 24 bytes and fits its packet, 4 is 16 and below the minimum,
  // 15 is 60 and past the 20 present. The version 5 packet has 40 bytes, so length cannot be what
  // rejects it.
  const std::vector<Case> cases = {
      {"IPv4", ipv4To({10, 77, 0, 9}), IpDestination::Fault::none, "10.77.0.9"},
      {"IPv4 with options", ipv4To({1, 2, 3, 4}, 24, 6), IpDestination::Fault::none, "1.2.3.4"},
      {"IPv6", v6, IpDestination::Fault::none, "2001:db8::1"},
      {"ten bytes of IPv4", ipv4To({}, 10), IpDestination::Fault::malformed, ""},
      {"IHL below five", ipv4To({1, 2, 3, 4}, 20, 4), IpDestination::Fault::malformed, ""},
      {"IHL past the packet", ipv4To({1, 2, 3, 4}, 20, 15), IpDestination::Fault::malformed, ""},
      {"short IPv6", std::vector<uint8_t>(39, 0x60), IpDestination::Fault::malformed, ""},
      {"version 5", std::vector<uint8_t>(40, 0x50), IpDestination::Fault::unknownVersion, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto destination = readDestination(c.packet);
    EXPECT_EQ(destination.fault, c.fault);
    if (c.fault == IpDestination::Fault::none) {
      EXPECT_EQ(destination.address.toString(), c.address);
    }
    if (c.fault == IpDestination::Fault::malformed) {
      EXPECT_FALSE(destination.reason.empty());
    }
  }
}

TEST(UpdateLimiterTest, OneEventPerKeyAndIntervalWithinABoundOfKeys) {
  // With one owner and both bounds at two, a third recent key finds no place. Times are passed in
  // as offsets from t0, so the test never sleeps.
  UpdateLimiter limiter(1s, {.maxKeys = 2, .maxKeysPerOwner = 2});
  const auto t0 = UpdateLimiter::Clock::now();
  EXPECT_TRUE(limiter.allow("peer", "a", t0));
  EXPECT_FALSE(limiter.allow("peer", "a", t0 + 500ms));
  EXPECT_TRUE(limiter.allow("peer", "b", t0 + 500ms));
  // Both places hold recent keys: a new key waits until one ages out.
  EXPECT_FALSE(limiter.allow("peer", "c", t0 + 900ms));
  // Exactly one interval after the first event is enough. It also shows that the refusal at 500 ms
  // did not restart the interval.
  EXPECT_TRUE(limiter.allow("peer", "a", t0 + 1s));
  // "b" was last allowed at 500 ms and is now 1100 ms old, so its place is free for "c"; "a",
  // renewed at 1 s, keeps its own.
  EXPECT_TRUE(limiter.allow("peer", "c", t0 + 1600ms));
  EXPECT_FALSE(limiter.allow("peer", "c", t0 + 1700ms));
}

}  // namespace
}  // namespace tolvar::anchor
