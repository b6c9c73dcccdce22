// The daemon program itself: its first line, a taken port, a clean exit on
// SIGTERM.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/child_process.h"
#include "tolvar/net/tcp.h"

namespace tolvar {
namespace {

using namespace std::string_literals;

TEST(DaemonProcess, StartsServesAndEndsCleanlyOnInterrupt) {
  // Find a free port, release it, and let the daemon take it.
  auto probe = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  const uint16_t port = probe->localPort();
  probe->close();

  testing::ChildProcess daemon({TOLVAR_DAEMON_BINARY, "--port", std::to_string(port)});
  EXPECT_EQ(daemon.readLine().value_or(""), fmt::format("\x1b[32mINFO      Started daemon on 127.0.0.1:{}\x1b[0m", port));

  auto conn = net::TcpSocket::connect("127.0.0.1", port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->writeAll("\x00\x00\x00\x04\x08\x11\x10\x01"s));
  uint8_t reply[19];
  ASSERT_TRUE(conn->readExact(reply, net::Clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 19), "\x00\x00\x00\x06\x08\x12\x10\x01\x18\x09\x0a\x07success"s);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

TEST(DaemonProcess, ATakenPortEndsTheProcessWithTheListenError) {
  auto taken = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  testing::ChildProcess daemon({TOLVAR_DAEMON_BINARY, "--port", std::to_string(taken->localPort())});
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_EQ(daemon.stderrText(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use\n", taken->localPort()));
}

}  // namespace
}  // namespace tolvar
