// Who may command the daemon, with real local users (root: other users'
// processes are made with setpriv), and the API servers it starts against.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/daemon/fake_skiv.h"
#include "tests/ordell/scripted_server.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_process.h"
#include "tolvar-daemon/daemon/api_trust.h"
#include "tolvar-daemon/daemon/daemon.h"
#include "tolvar-daemon/daemon/peer_user.h"
#include "tolvar/ordell/http_client.h"
#include "tolvar/wire/frame.h"

namespace tolvar::daemon {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeSkivScript;

// The frame is a four-byte big-endian header length, the header, then the body. Here the length is
// 4 and the header holds type 17 (08 11) and version 1 (10 01); with no field 3 there is no body.
// The s suffix is needed because the bytes begin with zeros, where a plain C string would end.
const std::string kStop = "\x00\x00\x00\x04\x08\x11\x10\x01"s;
// Header length 6, then type 18, version 1 and body length 9 (18 09); the body is field 1 with the
// 7 letters of "success". That makes 4 + 6 + 9 = 19 bytes, the size of the reply buffers below.
const std::string kAck = "\x00\x00\x00\x06\x08\x12\x10\x01\x18\x09\x0a\x07success"s;

// A client in a process of another user: `count` connections to the port;
// with one it sends the frame (hex) and prints the reply's bytes in hex, with
// more it opens them all, prints "open" and holds them until its input ends.
const char* kClientScript = R"(
import socket, sys
port, count, frame = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
if count > 1:
    print("open", flush=True)
    sys.stdin.readline()
    sys.exit(0)
conn = conns[0]
conn.settimeout(20)
conn.sendall(frame)
reply = b""
def need(n):
    global reply
    while len(reply) < n:
        chunk = conn.recv(4096)
        if not chunk:
            raise SystemExit("closed after " + reply.hex())
        reply += chunk
def body_length(header):
    # The Header's field 3 (a varint) is the body's length.
    i, fields = 0, {}
    while i < len(header):
        key, shift, value = header[i], 0, 0
        i += 1
        while True:
            value |= (header[i] & 0x7F) << shift
            shift += 7
            i += 1
            if header[i - 1] < 0x80:
                break
        fields[key >> 3] = value
    return fields.get(3, 0)
need(4)
h = int.from_bytes(reply[:4], "big")
need(4 + h)
need(4 + h + body_length(reply[4:4 + h]))
print(reply.hex(), flush=True)
)";

// Every byte gives exactly two digits, 0x04 becoming "04", so that unhex and the script's
// bytes.fromhex can cut the text into pairs again.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Reads two digits at a time, so "0411" gives the bytes 0x04 and 0x11. A last single digit is
// dropped and an empty text gives an empty string, which commandAs then reports as a missing
// reply.
std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// `user` is "nobody" (group nogroup) or a bare uid (a group of the same number).
std::vector<std::string> asUser(const std::string& user, std::vector<std::string> command) {
  // A bare uid may have no account to look a group up from, so its number serves as the gid too.
  const std::string group = user == "nobody" ? "nogroup" : user;
  // Clearing the supplementary groups matters: the child would otherwise keep root's, and a check
  // by group would no longer test the chosen user alone.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// The reply to `frame` sent by a process of `user` (a name or a bare uid).
IpcResponse commandAs(const std::string& user, uint16_t port, const std::string& frame, MessageType expected) {
  // The count of 1 selects the script's branch that sends the frame and prints the whole reply as
  // one line of hex.
  tolvar::testing::ChildProcess client(
      asUser(user, {"/usr/bin/python3", "-c", kClientScript, std::to_string(port), "1", hex(frame)}));
  // No line within 20 seconds becomes "", which fails to decode below. The script writes its
  // reason for giving up to stderr, so the failure messages quote that.
  const std::string line = client.readLine(20s).value_or("");
  // EXPECT rather than ASSERT here and below: a fatal assertion can only be used in a function
  // returning void.
  EXPECT_EQ(client.wait(), 0) << client.stderrText();
  IpcResponse response;
  auto decoded = wire::decodeFrame(unhex(line));
  EXPECT_TRUE(decoded) << "no whole reply: " << line << " " << client.stderrText();
  // The caller gets an empty response, so its comparison of the text fails as well instead of
  // reading a body that is not there.
  if (!decoded) return response;
  EXPECT_EQ(decoded->header.type(), expected);
  EXPECT_TRUE(response.ParseFromString(decoded->body));
  return response;
}

// SetUp only prepares the script; each test calls start with the policy it is about, and may do so
// several times if it stops and resets the daemon in between. The script is shared with the fake
// tunnels, so its counts run on from one daemon to the next.
class DaemonAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test's body, so nothing below runs
    // half-privileged.
    ASSERT_EQ(geteuid(), 0U) << "needs root: other users' processes are made with setpriv";
    script_ = std::make_shared<FakeSkivScript>();
  }
  // An empty factory selects the fake tunnel driven by script_. A failed assertion in here returns
  // from start only, not from the test that called it.
  void start(ControlPolicy policy, SkivFactory factory = {}) {
    DaemonOptions options;
    // The kernel picks a free port, which port() reads back, so tests do not collide with a daemon
    // already on the machine.
    options.port = 0;
    options.acceptDeadline = 100ms;
    options.readDeadline = 10s;
    options.policy = std::move(policy);
    options.newSkiv = factory ? std::move(factory) : testing::fakeSkivFactory(script_);
    auto daemon = Daemon::NewDaemon(options);
    ASSERT_TRUE(daemon) << daemon.error().text();
    daemon_ = std::move(*daemon);
    daemon_->Start();
  }
  void TearDown() override {
    // TearDown runs even after a failed SetUp or start, when there is no daemon yet.
    if (daemon_) daemon_->Stop();
  }
  // Root's own daemon, with the group of `nobody` (nogroup) allowed or not.
  static ControlPolicy rootPolicy(std::vector<NamedId> groups = {}) {
    ControlPolicy p;
    p.daemonUser = *currentUser();
    p.groups = std::move(groups);
    p.administrators = "root";
    // The refusal texts compared in the tests quote this path, so the two have to change together.
    p.settingsPath = "/etc/tolvar/daemon.conf";
    return p;
  }
  uint16_t port() const { return daemon_->localPort(); }

  // Declared before daemon_, so it is destroyed after it and still captures what the daemon logs
  // while it ends.
  tolvar::testing::CapturedLog log_;
  std::shared_ptr<FakeSkivScript> script_;
  std::unique_ptr<Daemon> daemon_;
};

// Only the address varies, since the test of untrusted servers turns on it; the other fields just
// make up a complete start request.
std::string startFrame(const std::string& apiUrl) {
  IpcStart start;
  start.set_api_base_url(apiUrl);
  start.set_anchor_token("anchor-secret-token");
  start.set_anchor_name("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  start.set_domain_name("demo");
  start.set_region("eu-west");
  return *wire::encodeFrame(IPC_START, start);
}

// Each case runs a fresh daemon with its own policy and sends commands as its client. A served
// user must get the success reply, and a refused one the full denial text with no effect on the
// tunnel counts.
TEST_F(DaemonAccessTest, OnlyRootTheDaemonsUserAndTheConfiguredGroupAreServed) {
  const std::string nogroup = *groupIdByName("nogroup");
  LocalUser nobody;
  nobody.id = *userIdByName("nobody");
  nobody.name = "nobody";
  const struct {
    const char* what;
    ControlPolicy policy;
    // Empty selects the branch that connects from the test process itself; other values are handed
    // to asUser.
    std::string client;  // "" for this process (root)
    bool served;
  } cases[] = {
      {"root", rootPolicy(), "", true},
      {"another user", rootPolicy(), "nobody", false},
      {"a uid without an account", rootPolicy(), "4242", false},
      {"a member of the configured group", rootPolicy({{"nogroup", nogroup}}), "nobody", true},
      {"the daemon's own user", [&] { auto p = rootPolicy(); p.daemonUser = nobody; return p; }(), "nobody", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.policy);
    // The count carries over from earlier cases, since they share script_, so the checks compare
    // with this value and not with zero.
    const int stoppedBefore = script_->stopped;
    // A start and a stop: with the start refused nothing is created, with
    // the stop refused the running tunnel stays.
    script_->failStartWith(std::nullopt);
    // Root needs no second process. A stop with nothing running is enough here, because it is
    // answered with the same acknowledgement.
    if (c.client.empty()) {
      auto conn = net::TcpSocket::connect("127.0.0.1", port());
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->writeAll(kStop));
      uint8_t reply[19];
      ASSERT_TRUE(conn->readExact(reply, net::Clock::now() + 10s));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), sizeof reply), kAck);
    } else if (c.served) {
      // The start has to succeed first: only then does the stop have a tunnel to end, which the
      // count, one higher, confirms.
      EXPECT_EQ(commandAs(c.client, port(), startFrame("http://127.0.0.1:9/"), IPC_ACK).response(), "success");
      EXPECT_EQ(commandAs(c.client, port(), kStop, IPC_ACK).response(), "success");
      EXPECT_EQ(script_->stopped, stoppedBefore + 1);
    } else {
      // A uid without an account has no name to show, so the refusal and the log give its number.
      const std::string name = c.client == "4242" ? "4242" : "nobody";
      // Both refused cases use rootPolicy() without groups, so one text fits them: only the
      // client's name differs, and the daemon's own user is root.
      const std::string text = "permission denied: user " + name +
                               " may not control this daemon; it takes commands only from root and the daemon's own "
                               "user root (allow_users and allow_groups in /etc/tolvar/daemon.conf)";
      // An unchanged count shows that the refused start did not even get as far as making a
      // tunnel.
      const int createdBefore = script_->created;
      EXPECT_EQ(commandAs(c.client, port(), startFrame("http://127.0.0.1:9/"), IPC_NACK).response(), text);
      EXPECT_EQ(commandAs(c.client, port(), kStop, IPC_NACK).response(), text);
      EXPECT_EQ(script_->created, createdBefore);
      EXPECT_EQ(script_->stopped, stoppedBefore);
      // Logged once for the two refusals.
      EXPECT_EQ(log_.count("Refused IPC commands of user " + name), 1U);
    }
    // The next case calls start again, and the old daemon must be gone by then, with its port and
    // connections.
    daemon_->Stop();
    daemon_.reset();
  }
}

// A process of nobody opens 64 connections and holds them. The daemon must cap that user at 8 and
// still answer root at once.
TEST_F(DaemonAccessTest, OneUsersIdleConnectionsDoNotLockOutAnother) {
  start(rootPolicy());
  tolvar::testing::ChildProcess hog(
      asUser("nobody", {"/usr/bin/python3", "-c", kClientScript, std::to_string(port()), "64", hex(kStop)}));
  // "open" means only that the kernel completed the connections; the daemon may not have accepted
  // them yet. That is why the test goes on to wait for the log line before it connects as root.
  ASSERT_EQ(hog.readLine(20s).value_or(""), "open") << hog.stderrText();
  ASSERT_TRUE(log_.waitFor("Refused IPC connection: user nobody has 8 connections open"));
  // Root, and the daemon's own user, still get in while nobody's are held.
  auto conn = net::TcpSocket::connect("127.0.0.1", port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->writeAll(kStop));
  uint8_t reply[19];
  ASSERT_TRUE(conn->readExact(reply, net::Clock::now() + 10s));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), sizeof reply), kAck);
  // The end of its input lets the script's readline return, so it exits with 0 and gives up its
  // connections.
  hog.closeInput();
  EXPECT_EQ(hog.wait(), 0);
}

// Asks peerUser twice about the same accepted socket, before and after the client closes its end:
// first it must name the owner, then fail with Errc::closed.
TEST(PeerUser, APeerThatClosedItsSocketHasNoOwnerToTrust) {
  // The kernel reports a closed socket's leftover (time-wait) with uid 0:
  // taken for its owner, any user could pass for root by closing at once.
  auto listener = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = net::TcpSocket::connect("127.0.0.1", listener->localPort());
  ASSERT_TRUE(client);
  auto accepted = listener->accept(net::Clock::now() + 10s);
  ASSERT_TRUE(accepted);
  // Both ends belong to this process, so the expected owner is the uid the test runs under.
  auto open = peerUser(*accepted);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->id, std::to_string(geteuid()));

  client->close();
  uint8_t byte;
  // Without this wait the second peerUser could run before the end of the stream arrived and find
  // a different state of the connection.
  ASSERT_FALSE(accepted->readSome({&byte, 1}, net::Clock::now() + 10s));  // the close has arrived
  auto closed = peerUser(*accepted);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), Errc::closed) << closed.error().text();
}

// A tunnel that asks the API server first, as the real one does.
class AskingSkiv final : public Skiv {
 public:
  // Makes a single request, so a server's request count tells whether a start got this far. The
  // path is appended as it is, so the base address must not end in a slash. Whatever http.get
  // returns as a reply counts as started; only its error is passed on.
  Status Start(const SkivStartParams& params, std::stop_token) override {
    ordell::HttpClient http;
    auto reply = http.get(params.apiBaseUrl + "/anchors/config", {});
    return reply ? success() : Status(std::move(reply).error());
  }
  Status Stop() override { return success(); }
  bool Ended() const override { return false; }
};

// Two local servers differ only in port, and only one is on the trusted list. The refused start
// must leave the other's request list empty, and the accepted one must produce exactly one
// request.
TEST_F(DaemonAccessTest, AStartNamingAnUntrustedApiServerIsRefusedAndSendsNothing) {
  tolvar::testing::ScriptedServer trusted, untrusted;
  const std::string trustedUrl = "http://127.0.0.1:" + std::to_string(trusted.port());
  const std::string untrustedUrl = "http://127.0.0.1:" + std::to_string(untrusted.port());
  auto trust = ApiServerTrust::make({trustedUrl}, false, "/etc/tolvar/daemon.conf");
  ASSERT_TRUE(trust);
  // The wrapper is given the real-looking tunnel as its inner factory, so a request would show up
  // if the check let the start through.
  start(rootPolicy(), trustedApiServersOnly([] { return std::make_unique<AskingSkiv>(); }, std::move(*trust)));

  // Opens a new connection for each start and returns the type and text of the first frame that
  // comes back.
  auto send = [&](const std::string& url) {
    auto conn = net::TcpSocket::connect("127.0.0.1", port());
    EXPECT_TRUE(conn->writeAll(startFrame(url)));
    std::string received;
    for (;;) {
      size_t used = 0;
      // Decoding fails while the frame is still incomplete, so the loop reads more and tries again
      // with everything received so far.
      if (auto frame = wire::decodeFrame(received, {}, &used)) {
        IpcResponse response;
        response.ParseFromString(frame->body);
        return std::make_pair(frame->header.type(), response.response());
      }
      uint8_t buffer[512];
      auto n = conn->readSome(buffer, net::Clock::now() + 10s);
      // A closed connection or 10 seconds of silence ends the loop with values that match neither
      // expectation.
      if (!n) return std::make_pair(MessageType{}, std::string("no reply"));
      received.append(reinterpret_cast<char*>(buffer), *n);
    }
  };
  // The refused start goes first because a successful one leaves a tunnel running, and that alone
  // would get the next start refused.
  const auto [refusedType, refusedText] = send(untrustedUrl);
  EXPECT_EQ(refusedType, IPC_NACK);
  EXPECT_EQ(refusedText, "untrusted API server \"" + untrustedUrl +
                             "\": this daemon starts only against the API servers of its setting api_urls "
                             "(/etc/tolvar/daemon.conf)");
  EXPECT_TRUE(untrusted.requests().empty());

  // The same start against the trusted server does reach it.
  EXPECT_EQ(send(trustedUrl).first, IPC_ACK);
  EXPECT_EQ(trusted.requests().size(), 1U);
  EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
}  // namespace tolvar::daemon
