// `tolvar-ctl status` (the program) against a daemon whose tunnel slot
// holds a double with a scripted anchor state: the table, --json and
// --watch's throughput.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "tests/daemon/fake_skiv.h"
#include "tolvar-ctl/status_text.h"
#include "tolvar-daemon/daemon/daemon.h"
#include "tolvar/wire/frame.h"

namespace tolvar::ctl {
namespace {

using namespace std::chrono_literals;

// Runs tolvar-ctl with `arguments`; its standard output and exit code.
std::pair<std::string, int> runCtl(const std::string& arguments) {
  std::string command = std::string(TOLVAR_CTL) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

anchor::AnchorStatus clientAnchor(uint64_t bytesIn, uint64_t bytesOut) {
  anchor::AnchorStatus status;
  status.name = "laptop";
  status.signature = "sig-laptop";
  status.overlayAddress = "10.77.0.5/24";
  status.domain = "demo";
  status.region = "local";
  status.brokerConnected = true;
  status.brokerSince = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  anchor::TetherStatus tether;
  tether.peerSignature = "sig-portal";
  tether.iceState = "connected";
  tether.channelOpen = true;
  tether.pair = rtc::SelectedPair{"127.0.0.1 port 5000", "127.0.0.1 port 6000", "host", "host"};
  tether.roundTrip = 3ms;
  tether.bytesIn = bytesIn;
  tether.bytesOut = bytesOut;
  tether.framesIn = 10;
  tether.framesOut = 20;
  tether.age = 65s;
  tether.sinceLastFrame = 200ms;
  status.tethers.push_back(tether);
  status.routes.push_back({"sig-portal", "sig-portal", 5s});
  status.streams.push_back({"10.77.0.1", "sig-portal", true, 5s, 50});
  status.drops.push_back({"unservable_destination", 4});
  status.drops.push_back({"send_buffer_full", 0});
  status.droppedTotal = 4;
  return status;
}

class CtlStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon::DaemonOptions options;
    options.port = 0;
    options.newSkiv = daemon::testing::fakeSkivFactory(script_);
    auto server = daemon::Daemon::NewDaemon(options);
    ASSERT_TRUE(server) << server.error().text();
    daemon_ = std::move(*server);
    daemon_->Start();
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
  }
  std::string port() const { return std::to_string(daemon_->localPort()); }
  void startTunnel() {
    IpcStart start;
    start.set_domain_name("demo");
    auto socket = net::TcpSocket::connect("127.0.0.1", daemon_->localPort());
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->writeAll(*wire::encodeFrame(IPC_START, start)));
    ASSERT_TRUE(script_->waitUntil([&] { return script_->started.load() == 1 && !script_->startRunning; }));
  }

  std::shared_ptr<daemon::testing::FakeSkivScript> script_ = std::make_shared<daemon::testing::FakeSkivScript>();
  std::unique_ptr<daemon::Daemon> daemon_;
};

TEST_F(CtlStatusTest, WithoutATunnelItSaysSo) {
  auto [output, code] = runCtl("status --daemon-port " + port());
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("tunnel: tolvar (no tunnel)"), std::string::npos) << output;
}

TEST_F(CtlStatusTest, TheTableShowsThePeerDirectWithItsRoundTripAndTraffic) {
  script_->status = clientAnchor(1000, 3 * 1024 * 1024);
  startTunnel();
  // The status is read once the start has been published.
  std::string output;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      output = runCtl("status --daemon-port " + port()).first;
      if (output.find("(connected)") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }());
  for (const char* line : {"tunnel: tolvar (connected)", "  overlay address: 10.77.0.5/24",
                           "  domain: demo, region local", "  broker: connected since 2027-01-15 08:00:00 UTC",
                           "  dropped packets: 4 (unservable_destination 4)", "peer: sig-portal",
                           "  state: connected, channel open",
                           "  path: direct, 127.0.0.1 port 5000 (host) -> 127.0.0.1 port 6000 (host)",
                           "  round trip: 3 ms", "  transfer: 1000 B received, 3.00 MiB sent (10 / 20 frames)",
                           "  latest frame: 200 ms ago", "  age: 1 min 5 s", "  sig-portal via sig-portal (age 5 s)",
                           "  10.77.0.1 to sig-portal, 50 packets (age 5 s)"}) {
    EXPECT_NE(output.find(std::string(line) + "\n"), std::string::npos) << "missing: " << line << "\n" << output;
  }
}

TEST_F(CtlStatusTest, JsonCarriesTheSameFieldsForScripts) {
  script_->status = clientAnchor(1000, 2000);
  startTunnel();
  auto [output, code] = runCtl("status --json --daemon-port " + port());
  ASSERT_EQ(code, 0) << output;
  auto json = nlohmann::json::parse(output);
  EXPECT_EQ(json["state"], "connected");
  EXPECT_EQ(json["anchor"]["overlay_address"], "10.77.0.5/24");
  EXPECT_EQ(json["anchor"]["tethers"][0]["relayed"], false);
  EXPECT_EQ(json["anchor"]["tethers"][0]["rtt_ms"], "3");  // 64-bit integers are strings in proto JSON
  EXPECT_EQ(json["anchor"]["tethers"][0]["bytes_out"], "2000");
}

TEST_F(CtlStatusTest, WatchShowsThroughputPerPeerBetweenRefreshes) {
  script_->status = clientAnchor(0, 0);
  startTunnel();
  // The scripted counters rise by 10 KiB each way while the watch waits.
  std::thread raise([&] {
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(script_->mutex);
    script_->status = clientAnchor(10 * 1024, 10 * 1024);
  });
  auto [output, code] = runCtl("status --watch --count 2 --daemon-port " + port());
  raise.join();
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("  throughput: "), std::string::npos) << output;
  // About 10 KiB in about a second; the exact rate depends on the timing.
  EXPECT_NE(output.find("KiB/s in"), std::string::npos) << output;
}

TEST(StatusText, SizesAndDurationsReadAsAPersonWritesThem) {
  struct Case {
    double bytes;
    const char* text;
  };
  for (const auto& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.00 KiB"}, Case{1536 * 1024, "1.50 MiB"}}) {
    EXPECT_EQ(humanBytes(c.bytes), c.text);
  }
  EXPECT_EQ(humanDuration(450ms), "450 ms");
  EXPECT_EQ(humanDuration(12s), "12 s");
  EXPECT_EQ(humanDuration(184s), "3 min 4 s");
  EXPECT_EQ(humanDuration(7500s), "2 h 5 min");
}

}  // namespace
}  // namespace tolvar::ctl
