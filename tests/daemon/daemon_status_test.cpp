// The status exchange on the IPC port, byte for byte: the request, the reply
// with no tunnel, while a start runs and with a tunnel up, and the refusal
// of a user who may not control the daemon.
#include <gtest/gtest.h>

#include "tests/daemon/fake_skiv.h"
#include "tests/daemon/ipc_test_client.h"
#include "tolvar-daemon/daemon/daemon.h"
#include "tolvar/base/program_info.h"
#include "tolvar/net/tcp.h"
#include "tolvar/wire/frame.h"

namespace tolvar::daemon {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeSkivScript;

// Header {type: IPC_STATUS_REQUEST (20), version: 1}, no body.
const std::string kStatusRequest = "\x00\x00\x00\x04\x08\x14\x10\x01"s;
// The stop command and its reply show that status requests leave the other commands on a
// connection unchanged.
const std::string& kStop = testing::kStopFrame;
const std::string& kAck = testing::kAckFrame;

using StatusClient = testing::IpcTestClient;

std::string startFrame() {
  IpcStart start;
  start.set_api_base_url("http://127.0.0.1:9/");
  start.set_anchor_token("anchor-secret-token");
  start.set_anchor_name("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  start.set_domain_name("demo");
  start.set_region("eu-west");
  return *wire::encodeFrame(IPC_START, start);
}

// Fills in values the status test looks for again in the reply. Counts in opposite directions
// differ, 1000 bytes in and 2000 out, so that a mix-up of the two would show.
anchor::AnchorStatus someAnchor() {
  anchor::AnchorStatus status;
  status.name = "laptop";
  status.signature = "sig-laptop";
  status.overlayAddress = "10.77.0.5/24";
  status.domain = "demo";
  status.region = "eu-west";
  status.brokerConnected = true;
  anchor::TetherStatus tether;
  tether.peerSignature = "sig-portal";
  tether.iceState = "connected";
  tether.channelOpen = true;
  // Both ends are of type "host", that is, a direct path, which the reply must show as not
  // relayed.
  tether.pair = rtc::SelectedPair{"127.0.0.1 port 5000", "127.0.0.1 port 6000", "host", "host"};
  tether.roundTrip = 3ms;
  tether.bytesIn = 1000;
  tether.bytesOut = 2000;
  tether.framesIn = 10;
  tether.framesOut = 20;
  status.tethers.push_back(tether);
  status.routes.push_back({"sig-portal", "sig-portal", 1s});
  status.drops.push_back({"unservable_destination", 4});
  // Set by hand to match the single entry of 4 above; nothing here adds the drops up.
  status.droppedTotal = 4;
  return status;
}

// Each test calls start itself, because one of them needs its own way to identify the peer. The
// script exists from construction on, so a test can set the status or hold starts before sending a
// command.
class DaemonStatusTest : public ::testing::Test {
 protected:
  // identify replaces the lookup of who is at the other end of a connection, so a test can play a
  // foreign user without a second process or root.
  void start(std::function<Result<LocalUser>(const net::TcpSocket&)> identify = nullptr) {
    DaemonOptions options;
    options.port = 0;
    options.acceptDeadline = 100ms;
    options.readDeadline = 10s;
    options.newSkiv = testing::fakeSkivFactory(script_);
    options.identifyPeer = std::move(identify);
    auto daemon = Daemon::NewDaemon(options);
    ASSERT_TRUE(daemon) << daemon.error().text();
    daemon_ = std::move(*daemon);
    daemon_->Start();
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
  }
  StatusClient client() { return StatusClient(daemon_->localPort()); }

  std::shared_ptr<FakeSkivScript> script_ = std::make_shared<FakeSkivScript>();
  std::unique_ptr<Daemon> daemon_;
};

// Builds the expected frame from the program's version, so a new version number does not break the
// test, and then sends a stop on the same connection.
TEST_F(DaemonStatusTest, WithNoTunnelTheReplySaysSoByteForByte) {
  start();
  StatusClient c = client();
  c.send(kStatusRequest);
  // IpcStatus {version: 1 "<version>", state: 3 "no tunnel"}
  std::string body = "\x0a"s + static_cast<char>(kVersion.size()) + std::string(kVersion) + "\x1a\x09no tunnel"s;
  // Lengths are written as single bytes, which holds while the body stays below 128 bytes. A
  // version of 5 characters gives a body of 2 + 5 + 11 = 18 bytes, a header of 6 and a frame of
  // 28.
  std::string header = "\x08\x15\x10\x01\x18"s + static_cast<char>(body.size());
  std::string expected = "\x00\x00\x00"s + static_cast<char>(header.size()) + header + body;
  EXPECT_EQ(c.readReply(), expected);
  // The commands on the same connection keep their exact bytes.
  c.send(kStop);
  EXPECT_EQ(c.readReply(), kAck);
  EXPECT_EQ(script_->created, 0);
}

// Holds a start open in the script, asks for the status meanwhile and only then releases the
// start. A status that waited for the start would leave readStatus without a reply.
TEST_F(DaemonStatusTest, WhileAStartRunsTheStatusSaysConnectingWithoutWaitingForIt) {
  start();
  script_->holdStarts();
  StatusClient starter = client();
  starter.send(startFrame());
  // Without this wait the status request could overtake the start and truthfully be told there is
  // no tunnel.
  ASSERT_TRUE(script_->waitUntil([&] { return script_->startRunning; }));
  // A second connection is needed, as the first one is still waiting for the reply to its start.
  StatusClient c = client();
  c.send(kStatusRequest);
  const IpcStatus status = c.readStatus();
  EXPECT_EQ(status.state(), "connecting");
  EXPECT_FALSE(status.tunnel());
  script_->release();
  EXPECT_EQ(starter.readReply(), kAck);
}

// Starts a tunnel whose status is someAnchor(), then compares the fields of the reply with it, and
// finally checks that a stop takes the tunnel out of the status again.
TEST_F(DaemonStatusTest, WithATunnelUpTheReplyCarriesTheAnchorsState) {
  start();
  // Set before the start, so the tunnel reports it from its first moment.
  script_->status = someAnchor();
  StatusClient c = client();
  c.send(startFrame());
  ASSERT_EQ(c.readReply(), kAck);
  c.send(kStatusRequest);
  const IpcStatus status = c.readStatus();
  EXPECT_EQ(status.state(), "connected");
  EXPECT_TRUE(status.tunnel());
  EXPECT_EQ(status.device(), "tolvar");
  EXPECT_EQ(status.version(), kVersion);
  const AnchorState& anchor = status.anchor();
  EXPECT_EQ(anchor.overlay_address(), "10.77.0.5/24");
  EXPECT_EQ(anchor.domain(), "demo");
  EXPECT_TRUE(anchor.broker_connected());
  ASSERT_EQ(anchor.tethers_size(), 1);
  EXPECT_EQ(anchor.tethers(0).peer_signature(), "sig-portal");
  EXPECT_FALSE(anchor.tethers(0).relayed());
  EXPECT_EQ(anchor.tethers(0).local_candidate(), "127.0.0.1 port 5000");
  // The 3ms round trip of the source arrives as a plain number of milliseconds.
  EXPECT_EQ(anchor.tethers(0).rtt_ms(), 3);
  EXPECT_EQ(anchor.tethers(0).bytes_out(), 2000u);
  // someAnchor() sets no time of a last frame, and -1 stands for that; 0 would mean a frame had
  // just arrived.
  EXPECT_EQ(anchor.tethers(0).since_last_frame_ms(), -1);
  ASSERT_EQ(anchor.routes_size(), 1);
  EXPECT_EQ(anchor.dropped_total(), 4u);

  // Stopped, the tunnel is no longer shown.
  c.send(kStop);
  ASSERT_EQ(c.readReply(), kAck);
  c.send(kStatusRequest);
  EXPECT_EQ(c.readStatus().state(), "no tunnel");
}

// Whoever runs the test, the daemon is told that the client is uid 54321, a made-up user outside
// its policy. The reply must be a refusal frame and not a status.
TEST_F(DaemonStatusTest, AUserWhoMayNotControlTheDaemonIsRefusedItsStatus) {
  start([](const net::TcpSocket&) -> Result<LocalUser> { return LocalUser{.id = "54321", .name = "mallory"}; });
  script_->status = someAnchor();
  StatusClient c = client();
  c.send(kStatusRequest);
  auto frame = wire::decodeFrame(c.readReply());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.type(), IPC_NACK);
  IpcResponse response;
  ASSERT_TRUE(response.ParseFromString(frame->body));
  // Looks only for the fixed part of the text, since the rest names users and depends on who runs
  // the test.
  EXPECT_NE(response.response().find("may not control this daemon"), std::string::npos) << response.response();
}

}  // namespace
}  // namespace tolvar::daemon
