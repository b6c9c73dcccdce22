// Our stack against a real browser: headless Chromium in a network namespace
// of the test's own (Chromium ignores loopback for ICE, so both peers use a
// dummy interface there), signalled through a loopback HTTP bridge, in both
// roles. 1000 binary messages of 1200 bytes go each way and are checked byte
// for byte by the side that made them and by the side that echoes them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "browser_bridge.h"
#include "tests/support/child_process.h"
#include "network_namespace.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;
using testing::BrowserBridge;
using tolvar::testing::ChildProcess;
using testing::NetworkNamespace;

constexpr const char* kChromium = "/usr/bin/chromium";

struct Case {
  const char* name;
  bool probeOffers;
};

class ChromiumInterop : public ::testing::TestWithParam<Case> {};

TEST_P(ChromiumInterop, ExchangesMessagesByteForByte) {
  if (!NetworkNamespace::available() || access(kChromium, X_OK) != 0) GTEST_SKIP() << "needs root and chromium";
  const bool probeOffers = GetParam().probeOffers;
  NetworkNamespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  // A veth pair with both ends inside the namespace (this kernel has no
  // dummy interfaces): an address that is not loopback for both peers.
  ASSERT_TRUE(ns.ip({"link", "add", "rtcweb0", "type", "veth", "peer", "name", "rtcweb1"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "10.77.0.1/24", "dev", "rtcweb0"}));
  ASSERT_TRUE(ns.ip({"link", "set", "rtcweb0", "up"}));
  ASSERT_TRUE(ns.ip({"link", "set", "rtcweb1", "up"}));

  std::vector<std::string> probeArguments{TOLVAR_RTC_PROBE, "--local", "--timeout", "60"};
  if (probeOffers) {
    probeArguments.insert(probeArguments.end(), {"--offer", "--send", "1000", "--size", "1200"});
  } else {
    probeArguments.insert(probeArguments.end(), {"--answer", "--echo"});
  }
  ChildProcess probe(probeArguments);
  BrowserBridge bridge([&](const std::string& line) { probe.writeLine(line); });
  std::atomic<bool> stop{false};
  std::string probeResult;
  std::thread pump([&] {
    while (!stop.load() && !probe.outputEnded()) {
      auto line = probe.readLine(200ms);
      if (!line) continue;
      if (line->find("\"result\"") != std::string::npos) probeResult = *line;
      bridge.toBrowser(*line);
    }
  });

  auto profile = std::filesystem::temp_directory_path() / ("tolvar-chromium-" + ns.name());
  std::filesystem::create_directories(profile);
  std::string url = "http://127.0.0.1:" + std::to_string(bridge.port()) + "/?role=" +
                    (probeOffers ? "answer&mode=echo" : "offer&mode=send") + "&n=1000&size=1200";
  std::vector<std::string> chromiumArguments{kChromium,
                                             "--headless",
                                             "--no-sandbox",
                                             "--disable-gpu",
                                             "--no-first-run",
                                             "--disable-background-networking",
                                             "--disable-component-update",
                                             "--disable-sync",
                                             "--disable-quic",
                                             "--disable-features=WebRtcHideLocalIpsWithMdns",
                                             "--user-data-dir=" + profile.string(),
                                             url};
  {
    ChildProcess chromium(chromiumArguments, {"HOME=" + profile.string()});
    if (probeOffers) {
      EXPECT_EQ(probe.wait(90s), 0) << probe.stderrText();
      auto echoed = bridge.waitReport("echo-verified", 10s);
      EXPECT_TRUE(echoed) << "browser did not verify the messages it echoed";
      if (echoed) {
        EXPECT_NE(echoed->find("\"ok\":true"), std::string::npos) << *echoed;
      }
      EXPECT_NE(probeResult.find("\"ok\":true"), std::string::npos) << probeResult;
    } else {
      auto verified = bridge.waitReport("send-verified", 90s);
      EXPECT_TRUE(verified) << "no verdict from the browser; probe stderr:\n" << probe.stderrText();
      if (verified) {
        EXPECT_NE(verified->find("\"ok\":true"), std::string::npos) << *verified;
      }
      probe.writeLine(R"({"type":"bye"})");
      EXPECT_EQ(probe.wait(10s), 0) << probe.stderrText();
    }
    // DTLS 1.2 with OpenSSL 3.0 against Chromium's BoringSSL.
    EXPECT_NE(probe.stderrText().find("DTLSv1.2"), std::string::npos) << probe.stderrText();
    if (HasFailure()) {
      for (const auto& report : bridge.reports()) ADD_FAILURE() << "page: " << report;
    }
    kill(chromium.pid(), SIGTERM);
    chromium.wait(10s);
  }
  stop = true;
  pump.join();
  std::filesystem::remove_all(profile);
}

INSTANTIATE_TEST_SUITE_P(BothRoles, ChromiumInterop,
                         ::testing::Values(Case{"ProbeOffers", true}, Case{"BrowserOffers", false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvar::rtc
