// tolvar-ctl's two halves against real parts: signing in at a devserver and
// taking an anchor token, and commands to a daemon (one without a tunnel).
#include <gtest/gtest.h>

#include "tests/devstack/devserver_fixture.h"
#include "tolvar-ctl/backend_sign_in.h"
#include "tolvar-ctl/daemon_client.h"
#include "tolvar-daemon/daemon/daemon.h"

namespace tolvar::ctl {
namespace {

using namespace std::chrono_literals;

class CtlSignInTest : public devstack::testing::DevServerTest {
 protected:
  SignInParams params(std::string email, std::string password) {
    return {.backendUrl = server_->baseUrl(),
            .anonKey = server_->anonKey(),
            .apiUrl = server_->baseUrl(),
            .email = std::move(email),
            .password = std::move(password)};
  }
  ordell::HttpClient http_;
};

TEST_F(CtlSignInTest, SignsInAndTakesAnAnchorTokenThatTheApiServerAccepts) {
  auto access = signIn(http_, params("alice@example.test", "alice-password"));
  ASSERT_TRUE(access) << access.error().text();
  auto token = anchorToken(http_, server_->baseUrl(), *access);
  ASSERT_TRUE(token) << token.error().text();
  auto anchor = newAnchor(false, true, *token);
  EXPECT_TRUE(anchor->GetAnchorConfig("ctl-test", "demo", "local"));
}

TEST_F(CtlSignInTest, RefusalsReadAsTheServersMessage) {
  struct Case {
    SignInParams params;
    std::string text;
  };
  auto wrongKey = params("alice@example.test", "alice-password");
  wrongKey.anonKey = "not-the-key";
  const std::vector<Case> cases = {
      {params("alice@example.test", "wrong-password"), "sign-in failed: 400: Invalid login credentials"},
      {wrongKey, "sign-in failed: 401: Invalid API key"},
  };
  for (const auto& c : cases) {
    auto access = signIn(http_, c.params);
    ASSERT_FALSE(access);
    EXPECT_EQ(access.error().text(), c.text);
  }
  auto token = anchorToken(http_, server_->baseUrl(), "not-an-access-token");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().text().starts_with("no anchor token: 401: ")) << token.error().text();
}

TEST(CtlDaemonTest, CommandsGetTheDaemonsAnswerAndNoDaemonIsAnError) {
  daemon::DaemonOptions options;
  options.port = 0;
  options.newSkiv = daemon::NewUnavailableSkiv;
  auto server = daemon::Daemon::NewDaemon(options);
  ASSERT_TRUE(server) << server.error().text();
  (*server)->Start();
  const uint16_t port = (*server)->localPort();

  auto stopped = sendCommand("127.0.0.1", port, IPC_STOP, IpcStop(), 10s);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_TRUE(stopped->acknowledged);
  EXPECT_EQ(stopped->text, "success");

  IpcStart start;
  start.set_domain_name("demo");
  auto refused = sendCommand("127.0.0.1", port, IPC_START, start, 10s);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_FALSE(refused->acknowledged);
  EXPECT_EQ(refused->text, "client tunnel is not available in this daemon");

  (*server)->Stop();
  auto none = sendCommand("127.0.0.1", port, IPC_STOP, IpcStop(), 10s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("no daemon on 127.0.0.1:" + std::to_string(port) + ": "))
      << none.error().text();
}

}  // namespace
}  // namespace tolvar::ctl
