// The daemon program itself: its first line, a taken port, a clean exit on
// SIGTERM.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tolvar/net/tcp.h"

namespace tolvar {
namespace {

using namespace std::string_literals;

// Runs the built program and goes through its whole life: it reads the port from the first line,
// has a stop command acknowledged on it, then sends SIGTERM and expects exit code 0 rather than
// death by the signal.
TEST(DaemonProcess, StartsServesAndEndsCleanlyOnInterrupt) {
  // Port 0: the daemon takes whatever the kernel gives and its first line
  // tells which.
  testing::ChildProcess daemon({TOLVAR_DAEMON_BINARY, "--port", "0"});
  const std::string first = daemon.readLine().value_or("");
  // The line is coloured, so the escape sequence is part of the prefix and the port's digits begin
  // right behind it.
  const std::string prefix = "\x1b[32mINFO      Started daemon on 127.0.0.1:";
  ASSERT_EQ(first.substr(0, prefix.size()), prefix) << first;
  ASSERT_TRUE(first.ends_with("\x1b[0m")) << first;
  // stoi stops at the first character that is not a digit, here the escape that resets the colour,
  // so the tail needs no cutting.
  const auto port = static_cast<uint16_t>(std::stoi(first.substr(prefix.size())));
  ASSERT_NE(port, 0);

  auto conn = net::TcpSocket::connect("127.0.0.1", port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->writeAll("\x00\x00\x00\x04\x08\x11\x10\x01"s));
  uint8_t reply[19];
  ASSERT_TRUE(conn->readExact(reply, net::Clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 19), "\x00\x00\x00\x06\x08\x12\x10\x01\x18\x09\x0a\x07success"s);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// The listener stays open until the test ends, so the port is certain to be in use when the daemon
// tries to bind it.
TEST(DaemonProcess, ATakenPortEndsTheProcessWithTheListenError) {
  auto taken = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  testing::ChildProcess daemon({TOLVAR_DAEMON_BINARY, "--port", std::to_string(taken->localPort())});
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_EQ(daemon.stderrText(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use\n", taken->localPort()));
}

TEST(DaemonProcess, SettingsThatCannotBeTrustedStopTheStartWithTheReason) {
  // mkdtemp replaces the X's in place, so this has to be a writable array, and folder may be
  // copied from it only afterwards.
  char pattern[] = "/tmp/tolvar-daemon-settings-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string writable = folder + "/daemon.conf";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // mode changes.
  std::ofstream(writable) << "allow_groups = users\n";
  // Set explicitly because the umask would have taken the write permission for others away at
  // creation.
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);

  struct Case {
    std::vector<std::string> flags;
    std::string error;  // the start of stderr's text
  };
  std::vector<Case> cases = {
      // Root owns a real one; either way one that anyone may write is refused.
      {{"--config", writable}, geteuid() == 0 ? "settings file " + writable + " is writable by other users"
                                              : "settings folder " + folder + " is owned by uid"},
      {{"--allow-groups", "tolvar-no-such-group"}, "allow_groups: no group named \"tolvar-no-such-group\""},
      {{"--allow-users", "tolvar-no-such-user"}, "allow_users: no user named \"tolvar-no-such-user\""},
      {{"--api-urls", "https://user@api.example"},
       "api_urls: API server \"https://user@api.example\" is not a plain"},
      {{"--development", "--config", folder + "/missing.conf", "--allowgroups", "x"}, "usage: tolvar-daemon"},
      {{"--own-traffic", "uid"}, "--own_traffic: not cgroup or service-user: \"uid\""},
  };
  // A rule on root's uid would exempt every process of root from the tunnel.
  if (geteuid() == 0) {
    // Added only under root, since for another user the daemon would not be running with root's
    // uid.
    cases.push_back({{"--own-traffic", "service-user"}, "own_traffic = service-user: the daemon runs as root"});
  }
  for (const auto& c : cases) {
    // The missing file keeps the machine's own settings out of the test. The case's flags come
    // after it, so a case with its own --config replaces this one.
    std::vector<std::string> argv = {TOLVAR_DAEMON_BINARY, "--port", "0", "--config", folder + "/missing.conf"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    testing::ChildProcess daemon(argv);
    EXPECT_NE(daemon.wait(), 0) << c.error;
    // Only the beginning is compared; what follows it may vary with the case.
    EXPECT_TRUE(daemon.stderrText().starts_with(c.error)) << daemon.stderrText();
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tolvar
