// The bug report: secrets planted in the daemon's log and in the tunnel's
// state never reach the file, while what helps a reader stays.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/daemon/fake_skiv.h"
#include "tolvar-ctl/bugreport_command.h"
#include "tolvar-ctl/redact.h"
#include "tolvar-daemon/daemon/daemon.h"
#include "tolvar/net/tcp.h"
#include "tolvar/wire/frame.h"

namespace tolvar::ctl {
namespace {

using namespace std::chrono_literals;

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkZW1vIn0.c2lnbmF0dXJlLWJ5dGVz";
const std::string kMlkemKey = std::string(120, 'Q') + "==";

TEST(Redact, EverySpellingOfASecretIsRemovedAndTheRestOfTheLineStays) {
  struct Case {
    std::string line;
    std::string secret;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer abc.def.ghi", "abc.def.ghi", "Authorization: "},
      {"authorization=Basic dXNlcjpwYXNz", "dXNlcjpwYXNz", "authorization="},
      {"sent Bearer s3cr3t-t0ken to the API", "s3cr3t-t0ken", "to the API"},
      {"access token " + kJwt + " expires", kJwt, "expires"},
      {"anchor_token=tok-123456 name=laptop", "tok-123456", "name=laptop"},
      {"password: hunter2", "hunter2", "password: "},
      {R"({"anchor_token": "tok-json-1", "domain": "demo"})", "tok-json-1", R"("domain": "demo")"},
      {R"({"password":"p\"w"})", "p\\\"w", R"({"password":)"},
      {"TURN_PASSWORD='pa ss'", "pa ss", "TURN_PASSWORD="},
      {"api https://user:pa55word@api.example.test/v1", "pa55word", "https://user:"},
      {"apikey: anon-key-value", "anon-key-value", "apikey: "},
      {"public key " + kMlkemKey, kMlkemKey, "public key "},
      {"peer 3f2504e0-4f89-41d3-9a0c-0305e82c3301 connected", "", "3f2504e0-4f89-41d3-9a0c-0305e82c3301 connected"},
  };
  for (const auto& c : cases) {
    const std::string out = redactSecrets(c.line);
    if (!c.secret.empty()) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << c.line << " -> " << out;
      EXPECT_NE(out.find(kRemoved), std::string::npos) << c.line << " -> " << out;
    }
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.line << " -> " << out;
  }
}

TEST(Redact, PrivateKeysGoWholeAndHugeLinesAreCutNotChoked) {
  const std::string pem =
      "before\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nbW9yZQ==\n-----END PRIVATE KEY-----\nafter\n";
  const std::string out = redactSecrets(pem);
  EXPECT_EQ(out, "before\n[removed]\nafter\n");
  const std::string huge(1 << 20, 'x');
  EXPECT_LT(redactSecrets(huge).size(), 5000u);
  EXPECT_EQ(redactSecrets("-----BEGIN EC PRIVATE KEY-----\nunterminated"), "[removed]");
}

TEST(BugReport, HoldsStatusLogAndRoutesButNoPlantedSecret) {
  auto script = std::make_shared<daemon::testing::FakeSkivScript>();
  anchor::AnchorStatus state;
  state.name = "laptop";
  state.signature = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  state.overlayAddress = "10.77.0.5/24";
  state.domain = "demo";
  anchor::TetherStatus tether;
  tether.peerSignature = "peer token=planted-in-state-1";
  tether.iceState = "connected";
  state.tethers.push_back(tether);
  script->status = state;
  daemon::DaemonOptions options;
  options.port = 0;
  options.newSkiv = daemon::testing::fakeSkivFactory(script);
  auto server = daemon::Daemon::NewDaemon(options);
  ASSERT_TRUE(server) << server.error().text();
  (*server)->Start();
  {
    IpcStart start;
    start.set_anchor_token("planted-anchor-token-2");
    auto socket = net::TcpSocket::connect("127.0.0.1", (*server)->localPort());
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->writeAll(*wire::encodeFrame(IPC_START, start)));
    uint8_t reply[64];
    ASSERT_TRUE(socket->readSome(reply, net::Clock::now() + 10s));
  }

  const std::string logPath = ::testing::TempDir() + "daemon-with-secrets.log";
  {
    std::ofstream log(logPath);
    for (int i = 0; i < 500; ++i) log << "INFO      line " << i << "\n";
    log << "DEBUG     POST /anchor Authorization: Bearer planted-bearer-3\n";
    log << "DEBUG     body {\"anchor_token\": \"planted-json-4\"}\n";
    log << "DEBUG     jwt " << kJwt << "\n";
    log << "INFO      Anchor laptop connected to kelm\n";
  }
  const std::string report = buildBugReport({.daemonPort = (*server)->localPort(), .logFile = logPath, .logLines = 50});
  (*server)->Stop();

  for (const std::string& secret :
       {std::string("planted-in-state-1"), std::string("planted-anchor-token-2"), std::string("planted-bearer-3"),
        std::string("planted-json-4"), kJwt}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " leaked:\n" << report;
  }
  for (const char* kept : {"== daemon status ==", "tunnel: tolvar (connected)", "overlay address: 10.77.0.5/24",
                           "INFO      Anchor laptop connected to kelm", "tolvar-ctl version: ", "== ip rule ==",
                           "== ip route show table 29814 ==", "== ip address show dev tolvar =="}) {
    EXPECT_NE(report.find(kept), std::string::npos) << "missing " << kept << ":\n" << report;
  }
  // Only the last lines of the log.
  EXPECT_EQ(report.find("line 400\n"), std::string::npos);
  EXPECT_NE(report.find("line 499\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvar::ctl
