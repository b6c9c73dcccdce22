// The IPC server over real TCP sockets, with a tunnel double in its slot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/daemon/fake_skiv.h"
#include "tests/daemon/ipc_test_client.h"
#include "tests/support/captured_log.h"
#include "tolvar-daemon/daemon/daemon.h"
#include "tolvar/wire/frame.h"

namespace tolvar::daemon {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeSkivScript;

// Bound by reference to the frames that the daemon tests share, so the expected bytes are kept in
// one place.
const std::string& kAck = testing::kAckFrame;
const std::string& kStop = testing::kStopFrame;
constexpr auto kShortDeadline = 100ms;
// The idle bound of most tests: long enough that a loaded machine never
// closes a connection a test still uses.
constexpr auto kLongIdleBound = 10s;
// For the tests of the bound itself: every wait on it is an event.
constexpr auto kIdleBound = 1s;

using IpcClient = testing::IpcTestClient;

// The token is a parameter so that a test can put a known text in and then search the log for it.
std::string startFrame(const std::string& token = "anchor-secret-token") {
  IpcStart start;
  start.set_api_base_url("http://127.0.0.1:9/");
  start.set_anchor_token(token);
  start.set_anchor_name("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  start.set_domain_name("demo");
  start.set_region("eu-west");
  // The generated setter ends in an underscore because public is a C++ keyword.
  start.set_public_(true);
  return *wire::encodeFrame(IPC_START, start);
}

// SetUp starts a daemon with the long idle bound, and tests of the bound itself replace it through
// restartWithIdleBound. script_ and log_ live through such a restart, so their counts and lines
// include what came before it.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = std::make_shared<FakeSkivScript>();
    start(kLongIdleBound);
  }
  // The old daemon is stopped before the new one starts, which also ends its connections. The new
  // one gets another port, so clients must be made after this call.
  void restartWithIdleBound(std::chrono::milliseconds bound) {
    daemon_->Stop();
    daemon_.reset();
    start(bound);
  }
  void start(std::chrono::milliseconds idleBound) {
    DaemonOptions options;
    options.port = 0;
    options.acceptDeadline = kShortDeadline;
    options.readDeadline = idleBound;
    // Small limits let a few bytes go beyond them: the test of oversized headers claims 65536
    // bytes against these 1024.
    options.limits = {.maxHeaderBytes = 1024, .maxBodyBytes = 64 * 1024};
    options.newSkiv = testing::fakeSkivFactory(script_);
    auto daemon = Daemon::NewDaemon(options);
    ASSERT_TRUE(daemon) << daemon.error().text();
    daemon_ = std::move(*daemon);
    daemon_->Start();
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
  }

  IpcClient client() { return IpcClient(daemon_->localPort()); }

  // Must stay above daemon_: members are destroyed in reverse order, so the capture outlasts the
  // daemon's last lines.
  tolvar::testing::CapturedLog log_;
  std::shared_ptr<FakeSkivScript> script_;
  std::unique_ptr<Daemon> daemon_;
};

// The capture begins before SetUp starts the daemon, which makes the address its first line. A
// stop with an empty slot succeeds and creates no tunnel.
TEST_F(DaemonTest, LogsItsAddressAndAcksAStopWithNothingRunning) {
  EXPECT_EQ(log_.plainLines().at(0), fmt::format("INFO      Started daemon on 127.0.0.1:{}", daemon_->localPort()));
  IpcClient c = client();
  c.send(kStop);
  EXPECT_EQ(c.readReply(), kAck);  // exactly 19 bytes
  EXPECT_EQ(script_->created, 0);
}

// Covers three ways of going quiet: sending nothing, sending half a length, and pausing after a
// served command. Each ends in a close, and a new client is served afterwards.
TEST_F(DaemonTest, AnIdleConnectionIsClosedAfterTheBoundAndTheGuiIsServedThen) {
  restartWithIdleBound(kIdleBound);
  IpcClient idle = client();
  EXPECT_TRUE(idle.closedByDaemon());  // nothing within the bound
  IpcClient halfFrame = client();
  // Two of the four length bytes: a frame that has begun but does not go on is bounded too.
  halfFrame.send("\x00\x00"s);
  EXPECT_TRUE(halfFrame.closedByDaemon());
  // A served command starts the bound anew for the next frame.
  IpcClient gui = client();
  gui.send(kStop);
  EXPECT_EQ(gui.readReply(), kAck);
  EXPECT_TRUE(gui.closedByDaemon());
  IpcClient next = client();
  next.send(kStop);
  EXPECT_EQ(next.readReply(), kAck);
}

TEST_F(DaemonTest, AnHttpRequestIsClosedWithoutEffect) {
  // A web page can make the browser send this to 127.0.0.1:3000, with a
  // body of its choosing: a whole start frame here.
  const std::string start = startFrame();
  // Read as a frame, "GET " would claim a header of 0x47455420 bytes, over a billion against the
  // limit of 1024. The POST carries a valid start frame as its body, which must not be found and
  // run behind the HTTP header.
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n",
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Type: text/plain\r\nContent-Length: " +
          std::to_string(start.size()) + "\r\n\r\n" + start,
      "OPTIONS * HTTP/1.1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    IpcClient browser = client();
    browser.send(request);
    EXPECT_TRUE(browser.closedByDaemon()) << request;
  }
  // Still zero after the POST: its embedded start frame was not carried out.
  EXPECT_EQ(script_->created, 0);
  EXPECT_EQ(log_.count("Closed an HTTP request on the IPC port"), 1U);  // once per interval
  IpcClient gui = client();
  gui.send(kStop);
  EXPECT_EQ(gui.readReply(), kAck);
}

TEST_F(DaemonTest, AStalledFrameOrAnOversizedHeaderClosesTheConnectionWithoutReply) {
  // The first two cases promise more bytes than they send: a header of 4 bytes, and a body cut off
  // within the first 20 bytes of the frame. The next two claim headers of 65536 and 4294967295
  // bytes. In the last, the key 0x0f means field 1 with wire type 7, which protobuf does not have.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"pre-header then nothing", "\x00\x00\x00\x04"s},
      {"header then a missing body", startFrame().substr(0, 20)},
      {"header over the limit", "\x00\x01\x00\x00"s},
      {"huge header claim", "\xff\xff\xff\xff"s},
      {"undecodable header", "\x00\x00\x00\x02\x0f\x01"s},
  };
  // The stalled cases are closed only by the idle bound, so the default of 10 seconds would be too
  // long to wait for.
  restartWithIdleBound(kIdleBound);
  for (const auto& k : cases) {
    IpcClient c = client();
    c.send(k.bytes);
    EXPECT_TRUE(c.closedByDaemon()) << k.what;
  }
  EXPECT_TRUE(log_.contains("Failed to unmarshal header: proto: cannot parse invalid wire-format data"));
  EXPECT_TRUE(log_.contains("Failed to read IPC frame: frame header of 65536 bytes exceeds the limit of 1024 bytes"));
}

TEST_F(DaemonTest, AnswersFramesOfOneConnectionInOrderAndIgnoresOtherTypes) {
  script_->failStartWith(Error("config is missing"));
  IpcClient c = client();
  // Three frames go out in one write, so the daemon has to split them itself. The first has a type
  // it does not answer; a reply to it would come ahead of the IPC_NACK read next.
  c.send(wire::encodeFrame(IPC_ACK, "") + startFrame() + kStop);
  EXPECT_EQ(c.readResponse(IPC_NACK).response(), "config is missing");
  EXPECT_EQ(c.readReply(), kAck);
  c.send(kStop);  // nothing for the IPC_ACK frame, and still open
  EXPECT_EQ(c.readReply(), kAck);
}

TEST_F(DaemonTest, AnUndecodableStartIsRefusedAndLeavesTheSlotEmpty) {
  IpcClient c = client();
  // Each 0xff says that another byte of the number follows, so the key does not end within the
  // body. The frame around it is valid, which is why this gets a reply and the connection stays
  // open.
  c.send(wire::encodeFrame(IPC_START, "\xff\xff\xff"s));
  EXPECT_EQ(c.readResponse(IPC_NACK).response(), "proto: cannot parse invalid wire-format data");
  EXPECT_TRUE(log_.contains("Failed to unmarshal IPC start request: proto: cannot parse invalid wire-format data"));
  // The request is refused before a tunnel is made, so the stop below finds nothing to end.
  EXPECT_EQ(script_->created, 0);
  c.send(kStop);
  EXPECT_EQ(c.readReply(), kAck);
  EXPECT_EQ(script_->stopped, 0);
}

// A start that fails must still be stopped, so that what it had set up is undone, and its slot
// freed. The error goes to the client and the log, the token to neither.
TEST_F(DaemonTest, AFailedStartIsStoppedAndNeverLogsTheToken) {
  script_->failStartWith(Error("failed to get anchor config: 500: "));
  IpcClient c = client();
  c.send(startFrame("anchor-secret-token"));
  EXPECT_EQ(c.readResponse(IPC_NACK).response(), "failed to get anchor config: 500: ");
  EXPECT_EQ(script_->stopped, 1);
  EXPECT_TRUE(log_.contains("Failed to start skiv: failed to get anchor config: 500: "));
  EXPECT_FALSE(log_.contains("anchor-secret-token"));
  c.send(kStop);  // the slot is empty again
  EXPECT_EQ(c.readReply(), kAck);
  // The count stays at 1: the second command met an empty slot and did not stop the failed tunnel
  // again.
  EXPECT_EQ(script_->stopped, 1);
}

TEST_F(DaemonTest, StartsAndStopsATunnelAndRefusesASecondLiveOne) {
  IpcClient c = client();
  c.send(startFrame());
  EXPECT_EQ(c.readReply(), kAck);
  EXPECT_EQ(script_->params().anchorToken, "anchor-secret-token");
  EXPECT_EQ(script_->params().region, "eu-west");
  // The only check that the public flag of the start frame reaches the tunnel's parameters.
  EXPECT_TRUE(script_->params().isPublic);

  c.send(startFrame());
  EXPECT_EQ(c.readResponse(IPC_NACK).response(), "a tunnel is already running: stop it before starting another");
  // The refused start did not create a second tunnel, and the first is still the one the stops
  // below act on.
  EXPECT_EQ(script_->created, 1);

  // A failed stop keeps the tunnel in the slot; the next stop empties it.
  script_->failStopWith(Error("failed to release IP"));
  c.send(kStop);
  EXPECT_EQ(c.readResponse(IPC_NACK).response(), "failed to release IP");
  EXPECT_TRUE(log_.contains("Failed to stop skiv: failed to release IP"));
  script_->failStopWith(std::nullopt);
  c.send(kStop);
  EXPECT_EQ(c.readReply(), kAck);
  c.send(kStop);
  EXPECT_EQ(c.readReply(), kAck);
  // Two of the three stops reached the tunnel, the failed one and the one that succeeded; the last
  // found the slot empty.
  EXPECT_EQ(script_->stopped, 2);
}

TEST_F(DaemonTest, ATunnelWhoseAnchorEndedIsReplacedByTheNextStart) {
  IpcClient c = client();
  c.send(startFrame());
  EXPECT_EQ(c.readReply(), kAck);
  // Only the script's flag changes; no stop is sent, so the slot still holds the old tunnel when
  // the next start arrives.
  script_->ended = true;  // the session expired
  c.send(startFrame());
  EXPECT_EQ(c.readReply(), kAck);
  EXPECT_EQ(script_->created, 2);
  // The ended tunnel is stopped once on the way out, so replacing it does not skip its cleanup.
  EXPECT_EQ(script_->stopped, 1);
}

TEST_F(DaemonTest, AStopCancelsAStartInProgressAndWaitsForIt) {
  script_->holdStarts();
  IpcClient starter = client();
  starter.send(startFrame());
  // Sent any earlier, the stop could arrive before the start and succeed without cancelling
  // anything.
  ASSERT_TRUE(script_->waitUntil([&] { return script_->startRunning; }));

  IpcClient stopper = client();
  stopper.send(kStop);
  EXPECT_EQ(stopper.readReply(), kAck);
  // Checked after the stop's reply on purpose: the acknowledgement may come only once the start
  // has seen the cancellation.
  EXPECT_TRUE(script_->startWasCancelled);
  EXPECT_EQ(starter.readResponse(IPC_NACK).response(), "start cancelled");
  EXPECT_EQ(script_->stopped, 1);  // the cancelled start was undone
}

// The client leaves while its start is held. Once released, the start must run to its end and keep
// the slot, which the refusal of a second start proves.
TEST_F(DaemonTest, AStartOutlastingItsClientStillFillsTheSlot) {
  script_->holdStarts();
  {
    IpcClient gone = client();
    gone.send(startFrame());
    ASSERT_TRUE(script_->waitUntil([&] { return script_->startRunning; }));
  }  // the GUI gave up and closed its connection
  script_->release();
  ASSERT_TRUE(script_->waitUntil([&] { return !script_->startRunning; }));
  IpcClient c = client();
  c.send(startFrame());
  EXPECT_EQ(c.readResponse(IPC_NACK).response(), "a tunnel is already running: stop it before starting another");
}

TEST_F(DaemonTest, StopEndsEveryConnectionAndTheRunningStart) {
  script_->holdStarts();
  IpcClient idle = client();
  IpcClient starter = client();
  starter.send(startFrame());
  ASSERT_TRUE(script_->waitUntil([&] { return script_->startRunning; }));

  // The start is not released by the test, so Stop can return only if it cancels the start itself.
  daemon_->Stop();
  EXPECT_TRUE(script_->startWasCancelled);
  EXPECT_TRUE(idle.closedByDaemon());
  EXPECT_TRUE(log_.contains("Daemon IPC listener stopped"));
  EXPECT_TRUE(log_.contains("Daemon IPC connection stopped"));
  // TearDown calls it once more, so a repeated Stop has to be harmless.
  daemon_->Stop();  // idempotent
}

// Sets up its own daemon for the limit of 3 connections. It gives no tunnel factory, since only
// stop commands are sent.
TEST(DaemonConnections, BeyondTheBoundANewConnectionIsClosedAtOnce) {
  tolvar::testing::CapturedLog log;
  DaemonOptions options;
  options.port = 0;
  options.acceptDeadline = kShortDeadline;
  options.readDeadline = kLongIdleBound;  // the open ones stay open
  options.maxConnections = 3;
  auto daemon = Daemon::NewDaemon(options);
  ASSERT_TRUE(daemon) << daemon.error().text();
  (*daemon)->Start();

  std::vector<IpcClient> open;
  for (int i = 0; i < 3; ++i) {
    open.emplace_back((*daemon)->localPort());
    open.back().send(kStop);
    // A connect completes in the kernel before the daemon accepts it. Only a reply proves that the
    // connection is counted against the limit.
    ASSERT_EQ(open.back().readReply(), kAck);  // served: it holds a slot now
  }
  IpcClient extra((*daemon)->localPort());
  // Three seconds is well below the idle bound of 10, so a close within that time comes from the
  // limit and not from idleness.
  EXPECT_TRUE(extra.closedByDaemon(3s));
  EXPECT_TRUE(log.contains("Refused IPC connection: 3 connections are open"));
  // Those within the bound are still served.
  open.front().send(kStop);
  EXPECT_EQ(open.front().readReply(), kAck);
  (*daemon)->Stop();
}

TEST(DaemonConnections, AFailingAcceptBacksOffInsteadOfSpinningAndRecovers) {
  tolvar::testing::CapturedLog log;
  // Both are used from the daemon's accepting thread, hence atomic. They are declared before the
  // daemon, so they outlive the accept function that refers to them.
  std::atomic<bool> failing{true};
  std::atomic<int> attempts{0};
  DaemonOptions options;
  options.port = 0;
  options.acceptDeadline = kShortDeadline;
  options.readDeadline = kLongIdleBound;
  // As when the process has run out of descriptors: the pending client
  // stays, and every accept fails at once.
  options.accept = [&](net::TcpListener& listener, net::Clock::time_point deadline) -> Result<net::TcpSocket> {
    // Once the flag is cleared, the real accept takes over within the same daemon, without a
    // restart.
    if (!failing) return listener.accept(deadline);
    ++attempts;
    return Error("accept tcp 127.0.0.1:3000: Too many open files");
  };
  auto daemon = Daemon::NewDaemon(options);
  ASSERT_TRUE(daemon) << daemon.error().text();
  (*daemon)->Start();
  ASSERT_TRUE(log.waitFor("Failed to accept IPC connection: accept tcp 127.0.0.1:3000: Too many open files"));

  // The rate of attempts is the behaviour here: a handful a second.
  std::this_thread::sleep_for(1s);
  // A loop without a pause would get far beyond 20 in a second, as each attempt fails immediately.
  EXPECT_LT(attempts.load(), 20);

  failing = false;
  // The connection can wait in the kernel's queue until the pause is over, so the client needs no
  // retry of its own.
  IpcClient c((*daemon)->localPort());
  c.send(kStop);
  EXPECT_EQ(c.readReply(), kAck);
  (*daemon)->Stop();
}

}  // namespace
}  // namespace tolvar::daemon
