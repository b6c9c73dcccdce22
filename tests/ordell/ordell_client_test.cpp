// The anchor's requests to the API server, against a scripted HTTP server for
// the exact shape of each request and for the odd answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/ordell/scripted_server.h"
#include "tests/support/captured_log.h"
#include "tolvar/anchor/anchor.h"

namespace tolvar::anchor {
namespace {

using testing::CapturedLog;
using testing::ScriptedServer;

// A distinctive text, so that a search through the log lines would find it if it leaked.
constexpr const char* kToken = "secret-anchor-token-123";

// Answers each path as a well-behaved API server would.
void answerLikeAServer(ScriptedServer& server) {
  // Matches the end of the path, so one script serves portals and skivs, public and private alike.
  // Paths without a branch of their own, such as logout and release, get an empty object. The ids
  // given here come back in the requests that the tests compare.
  server.answer([](const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    std::string body = "{}";
    if (p.ends_with("/dhcp/lease")) {
      body = R"({"id":"lease-1","cidr":"10.0.0.7/16","created_at":"2026-01-01T00:00:00Z"})";
    } else if (p.ends_with("/local-networks")) {
      body = R"([{"id":"n1","subnet":"192.168.1.0/24","tag":null},{"id":"n2","subnet":"10.9.0.0/16"}])";
    } else if (p.ends_with("/session/login") || p.ends_with("/session/renew")) {
      body = R"({"id":"session-1","signature":"sig"})";
    } else if (p.ends_with("/public") || p.ends_with("/private")) {
      body = R"({"id":"anchor-1","name":"node1","user_id":"u1","domain_id":"d1","kelm_id":"k1",)"
             R"("kelm_host":"localhost","kelm_port":8883,"tag":null})";
    }
    res.set_content(body, "application/json");
  });
}

// The suffix is appended to the server's base URL, for tests that give it a path or a query.
// Nothing is sent yet.
std::shared_ptr<Anchor> anchorFor(const ScriptedServer& server, bool portal, bool isPublic,
                                  const std::string& suffix = "") {
  auto anchor = Anchor::NewAnchor(portal, isPublic);
  anchor->setOrdellEndpoint(server.baseUrl(suffix), kToken);
  return anchor;
}

// A public client that has fetched its configuration, leased an address and
// opened its session against an answerLikeAServer() server.
void signIn(Anchor& anchor) {
  // The order matters: a login is refused locally unless both a configuration and a lease are
  // present. A failed ASSERT leaves this helper alone, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(anchor.GetAnchorConfig("n", "demo", "eu").ok());
  ASSERT_TRUE(anchor.LeaseIP().ok());
  ASSERT_TRUE(anchor.Login().ok());
}

// Lists method and target, query included, in the order in which the server recorded them.
std::vector<std::string> targetsOf(const ScriptedServer& server) {
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.method + " " + r.target);
  return targets;
}

// The role chooses /portal or /skiv and the domain kind chooses /public or /private, with one
// exception: local networks are asked of /portal/public in a public domain and of /skiv/private in
// a private one, whatever the role, and the parameter is portal_id in both. Query keys are sorted,
// so portal_name comes before region but skiv_name after it.
TEST(OrdellClient, PathsByRoleAndDomainKind) {
  struct Case {
    bool portal, isPublic;
    std::vector<std::string> targets;
  } cases[] = {
      {true, true,
       {"GET /portal/public?domain_name=demo&portal_name=n&region=eu",
        "GET /portal/public/dhcp/lease?portal_id=anchor-1", "GET /portal/public/local-networks?portal_id=anchor-1",
        "POST /portal/public/session/login", "POST /portal/public/session/renew",
        "POST /portal/public/session/logout", "GET /portal/public/dhcp/release?lease_id=lease-1"}},
      {false, true,
       {"GET /skiv/public?domain_name=demo&region=eu&skiv_name=n", "GET /skiv/public/dhcp/lease?skiv_id=anchor-1",
        "GET /portal/public/local-networks?portal_id=anchor-1", "POST /skiv/public/session/login",
        "POST /skiv/public/session/renew", "POST /skiv/public/session/logout",
        "GET /skiv/public/dhcp/release?lease_id=lease-1"}},
      {true, false,
       {"GET /portal/private?domain_name=demo&portal_name=n&region=eu",
        "GET /portal/private/dhcp/lease?portal_id=anchor-1", "GET /skiv/private/local-networks?portal_id=anchor-1",
        "POST /portal/private/session/login", "POST /portal/private/session/renew",
        "POST /portal/private/session/logout", "GET /portal/private/dhcp/release?lease_id=lease-1"}},
      {false, false,
       {"GET /skiv/private?domain_name=demo&region=eu&skiv_name=n", "GET /skiv/private/dhcp/lease?skiv_id=anchor-1",
        "GET /skiv/private/local-networks?portal_id=anchor-1", "POST /skiv/private/session/login",
        "POST /skiv/private/session/renew", "POST /skiv/private/session/logout",
        "GET /skiv/private/dhcp/release?lease_id=lease-1"}},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with an empty record, so the targets can be compared as a
    // whole list.
    ScriptedServer server;
    answerLikeAServer(server);
    auto anchor = anchorFor(server, c.portal, c.isPublic);
    auto config = anchor->GetAnchorConfig("n", "demo", "eu");
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(config->KelmPort, 8883);
    ASSERT_TRUE(anchor->LeaseIP().ok());
    auto networks = anchor->FetchLocalNetworks();
    ASSERT_TRUE(networks.ok());
    ASSERT_EQ(networks->size(), 2u);
    EXPECT_EQ((*networks)[1].Subnet, "10.9.0.0/16");
    // The calls from here on follow the order of the expected targets. Release comes last because
    // renewal needs the lease.
    ASSERT_TRUE(anchor->Login().ok());
    ASSERT_TRUE(anchor->renewSession().ok());
    ASSERT_TRUE(anchor->Logout().ok());
    ASSERT_TRUE(anchor->ReleaseIP().ok());
    EXPECT_EQ(targetsOf(server), c.targets) << "portal=" << c.portal << " public=" << c.isPublic;
  }
}

TEST(OrdellClient, HeadersAndFlatBodiesCarryNoSecretIntoTheLog) {
  CapturedLog log;
  ScriptedServer server;
  answerLikeAServer(server);
  auto anchor = anchorFor(server, false, true);
  ASSERT_NO_FATAL_FAILURE(signIn(*anchor));
  ASSERT_TRUE(anchor->renewSession().ok());
  ASSERT_TRUE(anchor->ReleaseIP().ok());

  auto requests = server.requests();
  // Configuration, lease, login, renewal and release, in that order, so index 2 is the login and
  // index 3 the renewal.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.find("Accept")->second, "application/json");
    EXPECT_EQ(r.headers.find("Authorization")->second, std::string("Bearer ") + kToken);
    // The GET requests have no body and therefore must not name a content type.
    EXPECT_EQ(r.headers.count("Content-Type"), r.method == "POST" ? 1u : 0u);
  }
  EXPECT_EQ(requests[2].headers.find("Content-Type")->second, "application/json");
  // Bodies are compared as whole strings, so the key order and the empty signature are part of
  // what is checked. The renewal adds session_id to the login's fields.
  EXPECT_EQ(requests[2].body,
            R"({"anchor_id":"anchor-1","cidr":"10.0.0.7/16","domain_id":"d1","kelm_id":"k1","signature":""})");
  EXPECT_EQ(requests[3].body,
            R"({"anchor_id":"anchor-1","cidr":"10.0.0.7/16","domain_id":"d1","kelm_id":"k1",)"
            R"("session_id":"session-1","signature":""})");
  EXPECT_TRUE(log.contains("Anchor node1 released IP address: 10.0.0.7/16"));
  // Goes through the captured lines of the whole exchange, since the token was sent with each
  // request.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST(OrdellClient, BaseUrlPathIsDroppedAndItsQueryMergedInKeyOrder) {
  ScriptedServer server;
  answerLikeAServer(server);
  // The path /v1/api disappears, and the query is decoded, merged and sorted again. `bad=%zz`
  // drops out of the GET requests because its escape is invalid. The configuration request sets
  // its own domain_name, so "demo" replaces "old", while the lease request sets none and still
  // carries "old". In values a space becomes +, & becomes %26 and / becomes %2F.
  auto anchor = anchorFor(server, false, true, "/v1/api?z=1&domain_name=old&a=x+y&bad=%zz&s=%2F");
  ASSERT_TRUE(anchor->GetAnchorConfig("a b&c", "demo", "eu/west").ok());
  ASSERT_TRUE(anchor->LeaseIP().ok());
  ASSERT_TRUE(anchor->Login().ok());
  EXPECT_EQ(targetsOf(server),
            (std::vector<std::string>{
                "GET /skiv/public?a=x+y&domain_name=demo&region=eu%2Fwest&s=%2F&skiv_name=a+b%26c&z=1",
                "GET /skiv/public/dhcp/lease?a=x+y&domain_name=old&s=%2F&skiv_id=anchor-1&z=1",
                // A POST keeps the base URL's query exactly as it came.
                "POST /skiv/public/session/login?z=1&domain_name=old&a=x+y&bad=%zz&s=%2F",
            }));
}

// Any status but 200 counts as a refusal here, even 201 with a valid JSON body. The text keeps the
// colon and space when the body is empty, and a body of 100,000 bytes is cut to its first 8 KiB.
TEST(OrdellClient, RefusalsReadStatusColonBody) {
  ScriptedServer server;
  auto anchor = anchorFor(server, false, true);
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {500, "", "500: "},
      {404, "not found", "404: not found"},
      {302, "", "302: "},  // redirects are not followed
      {201, "{}", "201: {}"},
      {503, std::string(100'000, 'x'), "503: " + std::string(8 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    server.answer([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // Following the redirect would lead to another address and another error text than "302: ".
      if (c.status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
      res.body = c.body;
    });
    auto config = anchor->GetAnchorConfig("n", "d", "r");
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text(), c.text);
  }
}

// An answer is outside input: a body past the cap ends the request with an
// error (up to the cap it is whole), and a refusal past it keeps its status
// with the part of the body that came.
TEST(HttpClient, ABodyPastTheCapEndsTheRequestAndARefusalKeepsItsStatus) {
  ScriptedServer server;
  ordell::HttpOptions options;
  // A small cap keeps the cases at its edge cheap: 1024 bytes must pass and 1025 must fail.
  options.maxResponseBytes = 1024;
  ordell::HttpClient client(options);
  const std::string url = server.baseUrl("/x");
  // Transport errors begin with the method and the quoted URL, and the limit in the text is the
  // configured one.
  const std::string tooLarge = "Get \"" + url + "\": response body exceeds 1024 bytes";
  const struct {
    int status;
    size_t bytes;
    std::string error;  // empty: a response
  } cases[] = {
      {200, 1024, ""},
      {200, 1025, tooLarge},
      {200, 1'000'000, tooLarge},
      {500, 1024, ""},
      {500, 1'000'000, ""},
  };
  for (const auto& c : cases) {
    server.answer([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.body = std::string(c.bytes, 'x');
    });
    auto response = client.get(url, {});
    const std::string what = std::to_string(c.status) + " with " + std::to_string(c.bytes) + " bytes";
    if (!c.error.empty()) {
      ASSERT_FALSE(response.ok()) << what;
      EXPECT_EQ(response.error().text(), c.error) << what;
      continue;
    }
    ASSERT_TRUE(response.ok()) << what << ": " << response.error().text();
    EXPECT_EQ(response->status, c.status) << what;
    // How much of an oversized refusal arrives is not fixed, so the body is compared with filler
    // of its own length, and the next check bounds that length by the cap.
    EXPECT_EQ(response->body, std::string(response->body.size(), 'x')) << what;
    EXPECT_LE(response->body.size(), 1024u) << what;
    // Within the cap nothing may be missing, whatever the status.
    if (c.bytes <= 1024) {
      EXPECT_EQ(response->body.size(), c.bytes) << what;
    }
  }
}

// The error text keeps the body's first 8 KiB, stepping back to the start
// of a character that the cut would split: every length of character at
// every place across the cut.
TEST(HttpClient, AnErrorBodyIsCutOnACharacterBoundary) {
  // One character each of two, three and four bytes in UTF-8.
  const std::string characters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};  // é, €, 😀
  for (const auto& character : characters) {
    // With the three-byte character and `before` = 2, the head is 8190 bytes long and the cut at
    // 8192 falls inside the character, so just the 8190 bytes of 'a' remain. When `before` equals
    // the character's size, the character ends exactly at the cut and is kept.
    for (size_t before = 1; before <= character.size(); ++before) {
      // `before` bytes of the character lie before the cut.
      const std::string head(ordell::kMaxErrorBodyBytes - before, 'a');
      // The tail makes the body longer than the cap even where the whole character fits, so a cut
      // takes place in each round.
      const std::string body = head + character + std::string(100, 'b');
      const std::string kept = before == character.size() ? head + character : head;
      EXPECT_EQ(ordell::statusError({500, body}).text(), "500: " + kept)
          << character.size() << "-byte character, " << before << " before the cut";
    }
  }
  // A body of the cap's length, or one without characters to step over, is
  // kept or cut exactly.
  EXPECT_EQ(ordell::statusError({503, std::string(ordell::kMaxErrorBodyBytes, 'z')}).text(),
            "503: " + std::string(ordell::kMaxErrorBodyBytes, 'z'));
  // The code comes from the status and does not depend on the body being cut.
  EXPECT_EQ(ordell::statusError({403, std::string(ordell::kMaxErrorBodyBytes + 1, 'z')}).code(), Errc::forbidden);
}

TEST(OrdellClient, DecodingFollowsTheRecordContract) {
  ScriptedServer server;
  auto anchor = anchorFor(server, false, true);
  // Unknown keys are skipped, and null is accepted for a string and for a number. The tag then
  // reads as empty.
  server.answer(200, R"({"id":"a1","name":"first","tag":null,"unknown":[1,2],"kelm_port":null})");
  ASSERT_TRUE(anchor->GetAnchorConfig("n", "d", "r").ok());
  EXPECT_EQ(anchor->config()->Name, "first");
  EXPECT_EQ(anchor->config()->Tag, "");

  // Covers wrong types, a fraction and an oversized number for the port, an array where an object
  // belongs, text that is not JSON, a truncated object and an empty body. Each must fail as a
  // whole, without a half-filled record taking the place of the stored one.
  for (const char* bad : {R"({"id":5})", R"({"kelm_port":"8883"})", R"({"kelm_port":8883.5})",
                          R"({"kelm_port":99999999999})", R"({"name":{"x":1}})", R"([{"id":"a"}])", "not json",
                          R"({"id":"a")", ""}) {
    server.answer(200, bad);
    auto config = anchor->GetAnchorConfig("n", "d", "r");
    EXPECT_FALSE(config.ok()) << bad;
    EXPECT_EQ(anchor->config()->Name, "first") << bad;  // the stored record is unchanged
  }
  server.answer(200, R"({"id":5})");
  // The message names the JSON type found, the record and field, and the type expected, so a
  // faulty answer can be traced to its key.
  EXPECT_EQ(anchor->GetAnchorConfig("n", "d", "r").error().text(),
            "json: cannot unmarshal number into field AnchorConfig.id of type string");

  // null stands for an empty list and is no error, while one element of the wrong type fails the
  // whole list.
  server.answer(200, "null");
  auto networks = anchor->FetchLocalNetworks();
  ASSERT_TRUE(networks.ok());
  EXPECT_TRUE(networks->empty());
  server.answer(200, R"([{"subnet":1}])");
  EXPECT_FALSE(anchor->FetchLocalNetworks().ok());
}

TEST(OrdellClient, RenewalAnswered403StopsTheAnchor) {
  ScriptedServer server;
  answerLikeAServer(server);
  auto anchor = anchorFor(server, false, true);
  ASSERT_NO_FATAL_FAILURE(signIn(*anchor));

  // A 500 on renewal is passed on as an ordinary refusal, and the anchor stays alive so that a
  // later renewal can succeed.
  server.answer(500, "try later");
  EXPECT_EQ(anchor->renewSession().error().text(), "500: try later");
  EXPECT_TRUE(anchor->IsAlive());

  int stops = 0;
  anchor->setStopFunction([&] { ++stops; });
  // A 403 is different: the body "gone" is replaced by a fixed text, the code stays forbidden, and
  // the stop function runs once.
  server.answer(403, "gone");
  auto renewed = anchor->renewSession();
  EXPECT_EQ(renewed.error().text(), "session expired");
  EXPECT_EQ(renewed.error().code(), Errc::forbidden);
  EXPECT_EQ(stops, 1);

  // Without a stop function the expiry still ends the anchor's tasks.
  anchor->setStopFunction(nullptr);
  EXPECT_FALSE(anchor->renewSession().ok());
  EXPECT_FALSE(anchor->IsAlive());
}

TEST(OrdellClient, ReleaseTwiceSendsOnce) {
  CapturedLog log;
  ScriptedServer server;
  answerLikeAServer(server);
  auto anchor = anchorFor(server, false, true);
  ASSERT_TRUE(anchor->GetAnchorConfig("n", "demo", "eu").ok());
  ASSERT_TRUE(anchor->LeaseIP().ok());
  EXPECT_EQ(*anchor->GetCIDR(), "10.0.0.7/16");
  ASSERT_TRUE(anchor->ReleaseIP().ok());
  EXPECT_FALSE(anchor->ipLease());
  EXPECT_FALSE(anchor->ip());
  EXPECT_TRUE(anchor->subnet());  // the subnet stays
  // Taken after the release that went out, to compare with the count after the refused calls.
  size_t sent = server.requests().size();

  // These four fail on a missing record before anything is sent. Release, login and renewal lack
  // the lease that was just given back, and logout lacks a session because this anchor was never
  // logged in.
  EXPECT_EQ(anchor->ReleaseIP().error().text(), "ip lease is missing");
  EXPECT_EQ(anchor->Login().error().text(), "ip lease or config is missing");
  EXPECT_EQ(anchor->renewSession().error().text(), "ip lease, config or session is missing");
  EXPECT_EQ(anchor->Logout().error().text(), "session is missing");
  EXPECT_EQ(server.requests().size(), sent);
}

// A new anchor holds an empty lease, not a missing one, so its release goes out with an empty
// lease_id. After a successful release the lease is missing, and the same call fails locally.
TEST(OrdellClient, ReleaseOfTheEmptyLeaseOfANewAnchorStillAsks) {
  ScriptedServer server;
  auto anchor = anchorFor(server, false, true);
  ASSERT_TRUE(anchor->ReleaseIP().ok());
  EXPECT_EQ(targetsOf(server), std::vector<std::string>{"GET /skiv/public/dhcp/release?lease_id="});
}

TEST(OrdellClient, BadBaseUrlsAndTokensSendNothing) {
  ScriptedServer server;
  // Two of these URLs carry the port of the running server, so a request that went out in spite of
  // the bad scheme or the line break would be recorded and fail the last check.
  for (const std::string& base : {"ftp://127.0.0.1:" + std::to_string(server.port()), std::string("file:///etc/passwd"),
                                 std::string("::nope"), std::string(""), std::string("127.0.0.1:3000"),
                                 "http://127.0.0.1:" + std::to_string(server.port()) + "/\r\nX-Injected: 1"}) {
    auto anchor = Anchor::NewAnchor(false, true);
    anchor->setOrdellEndpoint(base, kToken);
    EXPECT_FALSE(anchor->GetAnchorConfig("n", "d", "r").ok()) << base;
  }
  auto anchor = Anchor::NewAnchor(false, true);
  // The line break in the token would end the Authorization header and start another one, so the
  // token is refused before a connection is made.
  anchor->setOrdellEndpoint(server.baseUrl(), "token\r\nX-Injected: 1");
  auto config = anchor->GetAnchorConfig("n", "d", "r");
  EXPECT_EQ(config.error().text(), "anchor token contains control characters");
  EXPECT_TRUE(server.requests().empty());
}

TEST(OrdellClient, TransportFailuresAndStallsEndInAnError) {
  int closedPort = 0;
  {
    // Starting a server and letting it go yields a port on which nothing listens any more, so the
    // connection is refused.
    ScriptedServer gone;
    closedPort = gone.port();
  }
  auto anchor = Anchor::NewAnchor(false, true);
  anchor->setOrdellEndpoint("http://127.0.0.1:" + std::to_string(closedPort), kToken);
  auto refused = anchor->GetAnchorConfig("n", "d", "r");
  ASSERT_FALSE(refused.ok());
  // Just the start is compared, because the rest is the reason given by the transport.
  EXPECT_TRUE(refused.error().text().starts_with("Get \"http://127.0.0.1:" + std::to_string(closedPort) +
                                                 "/skiv/public?domain_name=d&region=r&skiv_name=n\": "))
      << refused.error().text();

  ScriptedServer stalling;
  // The answer takes 400 ms against a total limit of 50 ms, so the limit has to end the request.
  // The answer itself would have been a valid one.
  stalling.answer([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    res.set_content("{}", "application/json");
  });
  AnchorOptions options;
  options.http.totalTimeout = std::chrono::milliseconds(50);
  auto impatient = Anchor::NewAnchor(false, true, options);
  impatient->setOrdellEndpoint(stalling.baseUrl(), kToken);
  auto stalled = impatient->GetAnchorConfig("n", "d", "r");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().code(), Errc::timeout);
}

TEST(OrdellClient, LogoutSucceedsWhateverTheBodyOf200) {
  ScriptedServer server;
  answerLikeAServer(server);
  auto anchor = anchorFor(server, false, true);
  ASSERT_NO_FATAL_FAILURE(signIn(*anchor));
  // The body is not JSON, so a logout that tried to decode it would fail.
  server.answer(200, "<html>not json</html>");
  EXPECT_TRUE(anchor->Logout().ok());
  EXPECT_TRUE(anchor->session());  // a logout keeps the record
}

// The heartbeat renews while a stop releases and logs out: every operation
// works on the records it read at its start, and nothing tears.
TEST(OrdellClient, RenewalRacesReleaseAndLogout) {
  ScriptedServer server;
  answerLikeAServer(server);
  auto anchor = anchorFor(server, false, true);
  ASSERT_NO_FATAL_FAILURE(signIn(*anchor));
  std::atomic<bool> stopping{false};
  // Renews in a tight loop to hit the release and the logout at as many points as possible. A
  // renewal may succeed or find a record gone, and any other error text would mean that it saw a
  // half-changed state. After the release the missing lease ends the loop, even before the flag is
  // set.
  std::thread heartbeat([&] {
    while (!stopping.load()) {
      auto renewed = anchor->renewSession();
      if (!renewed.ok()) {
        EXPECT_EQ(renewed.error().text(), "ip lease, config or session is missing");
        return;
      }
    }
  });
  // Gives the heartbeat time to be in the middle of its renewals when the release starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(anchor->ReleaseIP().ok());
  // Works after the release because a logout needs the session and not the lease.
  EXPECT_TRUE(anchor->Logout().ok());
  stopping.store(true);
  heartbeat.join();
  EXPECT_FALSE(anchor->ipLease());
  EXPECT_FALSE(anchor->ip());
}

// An API server that answers like answerLikeAServer() but never answers one
// path until it goes away.
class ServerStuckAt {
 public:
  // The path is compared as a whole, so being stuck at /skiv/public does not hold up the longer
  // paths beneath it. The wait gives up the mutex, which lets other handlers and waitUntilStuck()
  // take it.
  explicit ServerStuckAt(std::string stuckPath) : stuckPath_(std::move(stuckPath)) {
    server_.answer([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == stuckPath_) {
        std::unique_lock lock(mutex_);
        // Stays true once set, so waitUntilStuck() also succeeds when it is called after the
        // request has arrived.
        stuck_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closing_; });
        return;
      }
      answerLike(req, res);
    });
  }
  // Lets the held handler go before the members are destroyed, as the server could not finish
  // while a handler waits. The flag is set under the mutex, so a handler about to wait cannot miss
  // it.
  ~ServerStuckAt() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  // Returns false if the request has not come within 10 seconds, so a start that fails early does
  // not hang the test.
  bool waitUntilStuck() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stuck_; });
  }
  const ScriptedServer& server() const { return server_; }

 private:
  // Renewal has no answer of its own here, since the tests using this class stop the anchor during
  // its start.
  static void answerLike(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    std::string body = "{}";
    if (p.ends_with("/dhcp/lease")) {
      body = R"({"id":"lease-1","cidr":"10.0.0.7/16"})";
    } else if (p.ends_with("/session/login")) {
      body = R"({"id":"session-1"})";
    } else if (p.ends_with("/public")) {
      body = R"({"id":"anchor-1","name":"node1","kelm_host":"localhost","kelm_port":8883})";
    }
    res.set_content(body, "application/json");
  }

  const std::string stuckPath_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stuck_ = false;
  bool closing_ = false;
  ScriptedServer server_;  // last: it goes first, after the stuck request is let go
};

TEST(OrdellClient, AStopEndsAStartStuckInAnyOfItsRequests) {
  // These are the requests of a start in their order: configuration, lease, login. Those before
  // the stuck one are answered as usual.
  for (const char* path : {"/skiv/public", "/skiv/public/dhcp/lease", "/skiv/public/session/login"}) {
    SCOPED_TRACE(path);
    // Declared first, so that on a failure the server goes first and lets
    // the stuck request end before this waits for the start.
    std::future<Status> started;
    ServerStuckAt api(path);
    AnchorOptions options;
    // Far beyond the test's patience: only the cancellation can end it.
    options.http.totalTimeout = std::chrono::seconds(120);
    options.http.lowSpeedTime = std::chrono::seconds(120);
    auto anchor = Anchor::NewAnchor(false, true, options);
    std::stop_source stop;
    // The task holds its own reference to the anchor and its own copies of the URL and the stop
    // token. std::launch::async makes it run on another thread, and the future's destructor waits
    // for it.
    started = std::async(std::launch::async, [anchor, url = api.server().baseUrl(), cancel = stop.get_token()] {
      return anchor->Start(url, kToken, "n", "demo", "eu", cancel);
    });
    // The stop must come while the request is under way. An earlier one would test a start that
    // was cancelled before it sent this request.
    ASSERT_TRUE(api.waitUntilStuck());
    stop.request_stop();
    // Five seconds lie far below the two limits of 120 seconds, so a start that is ready by then
    // was ended by the stop and not by a timeout.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the start ignored the stop";
    Status result = started.get();
    ASSERT_FALSE(result);
    // The code must tell a cancellation from a timeout. Only the end of the text is fixed, as the
    // part before it may describe the request.
    EXPECT_EQ(result.error().code(), Errc::cancelled) << result.error().text();
    EXPECT_TRUE(result.error().text().ends_with("context canceled")) << result.error().text();

    // The teardown still reaches the server: the lease goes back.
    anchor->Stop();
    // The query is left out of the comparison because the lease id depends on how far the start
    // came: "lease-1" when the login was stuck, and empty when no lease had been granted.
    const auto targets = targetsOf(api.server());
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                            [](const std::string& t) { return t.starts_with("GET /skiv/public/dhcp/release"); }));
  }
}

}  // namespace
}  // namespace tolvar::anchor
