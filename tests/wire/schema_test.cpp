// Byte-exact encodings that every peer relies on.
#include <gtest/gtest.h>

#include "tolvar/proto/message_type_text.h"
#include "tolvar/proto/tolvar.pb.h"

namespace tolvar {
namespace {

// Gives two upper-case digits per byte with single spaces between them. The loop takes unsigned
// char so that bytes from 0x80 up do not turn negative.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

Header header(MessageType type, uint32_t version, uint32_t length) {
  Header h;
  h.set_type(type);
  h.set_version(version);
  h.set_length(length);
  return h;
}

TEST(Schema, EncodesToTheBytesPeersExpect) {
  IpcResponse success;
  success.set_response("success");
  StreamUpdate update;
  update.set_stream_id("abc");

  // A tag byte is the field number times 8 plus the wire type: 0A is field 1 and 12 is field 2,
  // both with a length in front. Fields at zero are left out, so the RTC_OFFER header, with type 0
  // and length 0, shrinks to its version.
  const struct {
    const char* what;
    std::string encoded;
    const char* bytes;
  } cases[] = {
      {"IpcStop body", IpcStop().SerializeAsString(), ""},
      {"IPC_STOP header", header(IPC_STOP, 1, 0).SerializeAsString(), "08 11 10 01"},
      {"IpcResponse success", success.SerializeAsString(), "0A 07 73 75 63 63 65 73 73"},
      {"IPC_ACK header", header(IPC_ACK, 1, 9).SerializeAsString(), "08 12 10 01 18 09"},
      {"RTC_OFFER header without body", header(RTC_OFFER, 1, 0).SerializeAsString(), "10 01"},
      {"StreamUpdate uses field 2", update.SerializeAsString(), "12 03 61 62 63"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.bytes) << c.what;
}

TEST(Schema, DecodesHeadersWithImplicitDefaults) {
  Header h;
  ASSERT_TRUE(h.ParseFromString(std::string("\x10\x01", 2)));
  EXPECT_EQ(h.type(), RTC_OFFER);
  EXPECT_EQ(h.version(), 1u);

  // No bytes at all are a valid header with every field at its default. A successful parse
  // therefore does not prove that a peer sent anything.
  Header empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.type(), RTC_OFFER);
  EXPECT_EQ(empty.version(), 0u);
  EXPECT_EQ(empty.length(), 0u);

  // Unknown fields are kept and do not disturb the known ones.
  Header withUnknown;
  // The pair 28 05 is field 5 with the value 5, which Header does not know. It sits between type
  // and version to show that parsing goes on behind it.
  ASSERT_TRUE(withUnknown.ParseFromString(std::string("\x08\x11\x28\x05\x10\x01", 6)));
  EXPECT_EQ(withUnknown.type(), IPC_STOP);
  // Six bytes again: the unknown field is written back out, not dropped.
  EXPECT_EQ(withUnknown.SerializeAsString().size(), 6u);

  EXPECT_FALSE(Header().ParseFromString(std::string("\x08", 1)));        // truncated varint
  EXPECT_FALSE(Header().ParseFromString(std::string("\x0f\x01", 2)));    // wire type 7
}

TEST(Schema, MessageTypeTextIsItsNameOrItsNumber) {
  EXPECT_EQ(messageTypeText(IPC_START), "IPC_START");
  EXPECT_EQ(messageTypeText(RTC_OFFER), "RTC_OFFER");
  EXPECT_EQ(messageTypeText(CMD_REMOVE_LOCAL_NETWORK), "CMD_REMOVE_LOCAL_NETWORK");
  // Numbers without a name, negative ones included, come out as plain decimal text.
  EXPECT_EQ(messageTypeText(42), "42");
  EXPECT_EQ(messageTypeText(-3), "-3");
  EXPECT_EQ(fmt::format("{}", DATA), "DATA");

  // A number outside the table survives decoding (open enumeration).
  Header h;
  // 0x2a is 42, which has no name in the enumeration.
  ASSERT_TRUE(h.ParseFromString(std::string("\x08\x2a", 2)));
  EXPECT_EQ(messageTypeText(h.type()), "42");
}

TEST(Schema, IpcStartRoundTrips) {
  IpcStart start;
  start.set_api_base_url("http://127.0.0.1:8080/api");
  start.set_anchor_token("secret");
  start.set_anchor_name("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  start.set_domain_name("demo");
  start.set_region("eu");
  // The generated accessor ends in an underscore because "public" is a C++ keyword.
  start.set_public_(true);
  IpcStart back;
  ASSERT_TRUE(back.ParseFromString(start.SerializeAsString()));
  EXPECT_EQ(back.api_base_url(), start.api_base_url());
  EXPECT_EQ(back.anchor_token(), "secret");
  EXPECT_EQ(back.region(), "eu");
  EXPECT_TRUE(back.public_());
}

}  // namespace
}  // namespace tolvar
