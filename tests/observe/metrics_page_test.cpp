// The metrics page of a real anchor pair, fetched over HTTP from the
// server of our own TCP layer, parsed by prometheus_client's strict parser
// (check_metrics.py): names, types, and a byte counter that rises with
// traffic. Then the page's bounds: series per peer, escaping, no anchor.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "tests/anchor/mesh_stack.h"
#include "tolvar/observe/metrics_server.h"
#include "tolvar/observe/prometheus_text.h"

namespace tolvar::observe {
namespace {

using namespace std::chrono_literals;
using anchor::testing::eventually;

// Builds a 200-byte IPv4 packet by hand: version 4 with a 20-byte header, total length 200, TTL
// 64, protocol 17 (UDP). The destination comes from the last four bytes of the 16-byte address
// form, so `dst` must be an IPv4 address. The first byte after the header holds the low 8 bits of
// `seq`, so 256 would read as 0 again.
anchor::Packet udpTo(const netip::Address& dst, uint32_t seq) {
  anchor::Packet packet(200);
  packet[0] = 0x45;
  packet[3] = 200;
  packet[8] = 64;
  packet[9] = 17;
  packet[12] = 192;
  packet[14] = 2;
  packet[15] = 1;
  std::copy_n(dst.bytes16().begin() + 12, 4, packet.begin() + 16);
  packet[20] = static_cast<uint8_t>(seq);
  return packet;
}

// Queues `count` packets on one anchor and polls the other until that many have come out. False
// means that the queue refused a packet or that 20 seconds were not enough. The receiver must
// already have an address.
bool carry(anchor::Anchor& from, anchor::Anchor& to, size_t count) {
  size_t received = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!from.outboundQueue().tryPush(udpTo(*to.ip(), static_cast<uint32_t>(i)))) return false;
  }
  return eventually(
      [&] {
        std::vector<anchor::Packet> batch(256);
        // One poll may return just part of the packets, so the count adds up across polls.
        received += to.Read(batch, batch.size());
        return received >= count;
      },
      20s);
}

std::string fetch(uint16_t port, const std::string& path = "/metrics") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto result = client.Get(path);
  // A failed request becomes a text that no later search will match, so the caller's own checks
  // report it.
  if (!result) return "no answer";
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return result->body;
}

std::string saved(const std::string& page, const std::string& name) {
  const std::string path = ::testing::TempDir() + name;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the checker opens it.
  std::ofstream(path) << page;
  return path;
}

TEST(MetricsPage, ParsesStrictlyAndItsByteCounterRisesWithTraffic) {
  anchor::testing::MeshStack stack;
  auto a = stack.start("laptop-a", anchor::testing::anchorOptions());
  auto b = stack.start("laptop-b", anchor::testing::anchorOptions());
  ASSERT_TRUE(a && b);
  // Port 0 lets the system choose a free port, which localPort() then reports. The callback reads
  // `a` by reference, and the server, declared later, is destroyed before it.
  auto server = MetricsServer::start({.host = "127.0.0.1", .port = 0}, [&] { return prometheusText(a->status()); });
  ASSERT_TRUE(server) << server.error().text();

  // Traffic flows before the first fetch too, so the two pages differ by the 100 packets sent
  // between them.
  ASSERT_TRUE(carry(*a, *b, 10));
  const std::string before = fetch((*server)->localPort());
  ASSERT_TRUE(carry(*a, *b, 100));
  const std::string after = fetch((*server)->localPort());
  EXPECT_NE(after.find("tolvar_anchor_up 1\n"), std::string::npos) << after;
  EXPECT_NE(after.find("tolvar_tethers 1\n"), std::string::npos) << after;
  EXPECT_NE(after.find("tolvar_tether_relayed{peer=\"" + b->signature() + "\"} 0\n"), std::string::npos) << after;

  // Debian's interpreter: the one python3-prometheus-client installs into.
  const std::string command = fmt::format("/usr/bin/python3 {} {} {} {}", TOLVAR_CHECK_METRICS, b->signature(),
                                          saved(before, "before.prom"), saved(after, "after.prom"));
  EXPECT_EQ(std::system(command.c_str()), 0) << before << "\n----\n" << after;
}

TEST(MetricsPage, PerPeerSeriesAreCappedAndLabelsEscaped) {
  anchor::AnchorStatus status;
  for (int i = 0; i < 100; ++i) {
    anchor::TetherStatus tether;
    tether.peerSignature = fmt::format("peer-{:03}", i);
    status.tethers.push_back(tether);
  }
  // Changes the first peer, which is within the cap of 10, so its escaped label must appear on the
  // page.
  status.tethers[0].peerSignature = "a\"quoted\\peer\nname";
  const std::string page = prometheusText(status, 10);
  size_t series = 0;
  // The opening brace in the search text limits the hits to samples with labels and passes over
  // HELP and TYPE lines.
  for (size_t at = page.find("tolvar_tether_sent_bytes_total{"); at != std::string::npos;
       at = page.find("tolvar_tether_sent_bytes_total{", at + 1)) {
    ++series;
  }
  EXPECT_EQ(series, 10u);
  // 100 tethers less the 10 listed leaves 90.
  EXPECT_NE(page.find("tolvar_tethers_unlisted 90\n"), std::string::npos);
  EXPECT_NE(page.find("{peer=\"a\\\"quoted\\\\peer\\nname\"}"), std::string::npos) << page;
}

TEST(MetricsPage, WithoutAnAnchorOnlyUpIsShownAsZero) {
  EXPECT_EQ(prometheusText(std::nullopt),
            "# HELP tolvar_anchor_up Whether an anchor runs in this process (1) or not (0).\n"
            "# TYPE tolvar_anchor_up gauge\n"
            "tolvar_anchor_up 0\n");
}

}  // namespace
}  // namespace tolvar::observe
