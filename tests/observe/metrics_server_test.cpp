// The metrics page's HTTP server over real sockets: what each request gets,
// and the bounds on size, time and connections.
#include <gtest/gtest.h>

#include "tolvar/net/tcp.h"
#include "tolvar/observe/metrics_listen.h"
#include "tolvar/observe/metrics_server.h"

namespace tolvar::observe {
namespace {

using namespace std::chrono_literals;

// Sends `request` and returns everything until the server closes.
std::string exchange(uint16_t port, std::string_view request) {
  auto socket = net::TcpSocket::connect("127.0.0.1", port);
  if (!socket) return "no connection";
  (void)socket->writeAll(request);
  std::string reply;
  uint8_t buffer[4096];
  for (;;) {
    // The 10 seconds start anew for each read. An error and an orderly close both end the loop,
    // and whatever came before is returned, so an empty string means that no byte of a reply
    // arrived.
    auto n = socket->readSome(buffer, net::Clock::now() + 10s);
    if (!n || *n == 0) break;
    reply.append(reinterpret_cast<char*>(buffer), *n);
  }
  return reply;
}

// Holds a server whose page is one fixed line, so that the tests can check the reply to the byte.
// The server lives until the fixture is destroyed.
class MetricsServerTest : public ::testing::Test {
 protected:
  void start(MetricsServerOptions options = {}) {
    auto server = MetricsServer::start(options, [] { return std::string("tolvar_anchor_up 1\n"); });
    // A fatal failure here leaves start() alone and not the test that called it, and server_ then
    // stays null.
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }
  std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsServerTest, AnswersEachRequestWithItsStatusAndCloses) {
  start();
  struct Case {
    std::string request;
    std::string statusLine;
  };
  // A query after the path does not matter, and an HTTP/1.0 request is answered with an HTTP/1.1
  // status line. A request line without a version is malformed, hence 400 and not 404. The TLS
  // bytes contain no zero, which would end the string literal early.
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?name[]=tolvar_up HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A TLS ClientHello's first bytes, as a scraper set to https sends them.
      {"\x16\x03\x01\x02\x05\x01\x02\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const std::string reply = exchange(server_->localPort(), c.request);
    EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << c.request << " -> " << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
  const std::string page = exchange(server_->localPort(), "GET /metrics HTTP/1.1\r\n\r\n");
  // "tolvar_anchor_up 1" is 18 characters, and the newline makes 19.
  EXPECT_NE(page.find("Content-Length: 19\r\n"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("\r\n\r\ntolvar_anchor_up 1\n")) << page;
}

TEST_F(MetricsServerTest, AnOversizedRequestIsRefusedAndASlowOneClosed) {
  // The 1000 bytes of filler alone pass the limit of 256. The short deadline keeps the second half
  // of the test quick.
  start({.maxRequestBytes = 256, .readDeadline = 200ms});
  const std::string huge = "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(1000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(exchange(server_->localPort(), huge).starts_with("HTTP/1.1 431 "));
  // Half a request, never finished: closed unanswered at the deadline.
  EXPECT_EQ(exchange(server_->localPort(), "GET /metr"), "");
}

TEST_F(MetricsServerTest, ConnectionsBeyondTheBoundAreClosedAndTheNextIsServed) {
  // The deadline of 2 seconds must outlast the 100 ms pause below. With a shorter one the idle
  // connections could be dropped, and the third would find a free slot.
  start({.readDeadline = 2s, .maxConnections = 2});
  std::vector<net::TcpSocket> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(*net::TcpSocket::connect("127.0.0.1", server_->localPort()));
  // Both slots are held: the next connection is closed without a reply.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange(server_->localPort(), "GET /metrics HTTP/1.1\r\n\r\n"), "");
  idle.clear();
  // Once the idle ones time out, a scrape is served again.
  std::string reply;
  // At 50 ms or more per attempt this waits at least 5 seconds before giving up, well past the
  // 2-second deadline. An attempt that comes too early gets an empty reply and is simply repeated.
  for (int attempt = 0; attempt < 100 && !reply.starts_with("HTTP/1.1 200"); ++attempt) {
    std::this_thread::sleep_for(50ms);
    reply = exchange(server_->localPort(), "GET /metrics HTTP/1.1\r\n\r\n");
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
}

TEST(MetricsListen, LoopbackAndNamedAddressesAreTakenTheWildcardOnlyWhenMeant) {
  struct Case {
    std::string text;
    bool any;
    std::string host;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", false, "127.0.0.1"}, {"localhost:9464", false, "127.0.0.1"},
      {"10.1.2.3:9464", false, "10.1.2.3"},   {"0.0.0.0:9464", false, ""},
      {"0.0.0.0:9464", true, "0.0.0.0"},      {"[::1]:9464", false, ""},
      {"127.0.0.1", false, ""},               {"127.0.0.1:0", false, ""},
      {"127.0.0.1:70000", false, ""},         {"example.net:9464", false, ""},
      {":9464", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseMetricsListen(c.text, c.any);
    if (c.host.empty()) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, 9464);
    }
  }
  // The refusal has to name the option that would allow the wildcard, so that the user learns how
  // to ask for it.
  auto wildcard = parseMetricsListen("0.0.0.0:9464", false);
  ASSERT_FALSE(wildcard);
  EXPECT_NE(wildcard.error().text().find("--metrics-listen-any"), std::string::npos);
}

}  // namespace
}  // namespace tolvar::observe
