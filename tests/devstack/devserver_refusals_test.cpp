// What the devserver refuses: unknown tokens, other users' ids, ids of the
// wrong role or domain kind, malformed bodies, dead sessions.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/devstack/devserver_fixture.h"

namespace tolvar::devstack::testing {
namespace {

using nlohmann::json;

class DevServerRefusals : public DevServerTest {
 protected:
  httplib::Result get(const std::string& target, const std::string& token = kAliceToken) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Get(target.c_str(), {{"Authorization", "Bearer " + token}});
  }
  httplib::Result post(const std::string& path, const std::string& body, const std::string& token = kAliceToken) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Post(path.c_str(), {{"Authorization", "Bearer " + token}}, body, "application/json");
  }

  // A client anchor of alice's, leased and logged in.
  struct LoggedIn {
    json config, lease, session;
  };
  LoggedIn loggedIn(const std::string& name) {
    LoggedIn out;
    out.config = json::parse(get("/skiv/public?skiv_name=" + name + "&domain_name=demo&region=local")->body);
    out.lease = json::parse(get("/skiv/public/dhcp/lease?skiv_id=" + out.config["id"].get<std::string>())->body);
    out.session = json::parse(post("/skiv/public/session/login", loginBody(out).dump())->body);
    return out;
  }
  static json loginBody(const LoggedIn& a) {
    return {{"anchor_id", a.config["id"]}, {"kelm_id", a.config["kelm_id"]}, {"domain_id", a.config["domain_id"]},
            {"cidr", a.lease["cidr"]},     {"signature", "sig-1"}};
  }
  static json renewBody(const LoggedIn& a) {
    json body = loginBody(a);
    body["session_id"] = a.session["id"];
    return body;
  }
};

TEST_F(DevServerRefusals, TokensAreCheckedByKind) {
  EXPECT_EQ(get("/skiv/public?skiv_name=x&domain_name=demo&region=local", "nope")->status, 401);
  EXPECT_EQ(get("/skiv/public?skiv_name=x&domain_name=demo&region=local", kAliceUserToken)->status, 401);
  httplib::Client client("127.0.0.1", server_->port());
  EXPECT_EQ(client.Get("/skiv/public?skiv_name=x&domain_name=demo&region=local")->status, 401);

  // A user token mints anchor tokens; an anchor token mints nothing.
  EXPECT_EQ(get("/auth/token", kAliceToken)->status, 401);
  auto minted = get("/auth/token", kAliceUserToken);
  ASSERT_EQ(minted->status, 200);
  auto token = json::parse(minted->body)["access_token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  auto config = get("/skiv/public?skiv_name=x&domain_name=demo&region=local", token);
  ASSERT_EQ(config->status, 200);
  EXPECT_EQ(json::parse(config->body)["name"], "x");
}

TEST_F(DevServerRefusals, OtherUsersIdsAreRefused) {
  auto alice = loggedIn("alice-node");
  std::string leaseId = alice.lease["id"];
  std::string anchorId = alice.config["id"];
  EXPECT_EQ(get("/skiv/public/dhcp/lease?skiv_id=" + anchorId, kBobToken)->status, 403);
  EXPECT_EQ(get("/skiv/public/dhcp/release?lease_id=" + leaseId, kBobToken)->status, 403);
  EXPECT_EQ(post("/skiv/public/session/logout", json{{"session_id", alice.session["id"]}}.dump(), kBobToken)->status,
            403);
  EXPECT_EQ(post("/skiv/public/session/renew", renewBody(alice).dump(), kBobToken)->status, 403);
  // Bob cannot take alice's anchor name either.
  EXPECT_EQ(get("/skiv/public?skiv_name=alice-node&domain_name=demo&region=local", kBobToken)->status, 403);
  // Alice's session is untouched by all of this.
  EXPECT_EQ(post("/skiv/public/session/renew", renewBody(alice).dump())->status, 200);
}

TEST_F(DevServerRefusals, UnknownOrMismatchedIdsAreNotFound) {
  auto alice = loggedIn("n1");
  std::string anchorId = alice.config["id"];
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/skiv/public?skiv_name=x&domain_name=nope&region=local", 404},
      {"/skiv/private?skiv_name=x&domain_name=demo&region=local", 404},  // demo is public
      {"/skiv/public?domain_name=demo&region=local", 400},
      {"/skiv/public?skiv_name=a%0Ab&domain_name=demo&region=local", 400},
      {"/skiv/public/dhcp/lease?skiv_id=00000000-0000-4000-8000-000000000000", 404},
      {"/skiv/public/dhcp/lease?skiv_id='; DROP TABLE leases; --", 404},
      {"/portal/public/dhcp/lease?portal_id=" + anchorId, 404},  // a skiv is no portal
      {"/skiv/private/dhcp/lease?skiv_id=" + anchorId, 404},     // nor in a private domain
      {"/skiv/public/dhcp/release?lease_id=00000000-0000-4000-8000-000000000000", 404},
      {"/portal/public/local-networks?portal_id=" + anchorId, 404},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target << " " << res->body;
  }
  EXPECT_EQ(post("/skiv/public/session/renew", renewBody(alice).dump())->status, 200);
}

TEST_F(DevServerRefusals, MalformedBodiesAre400AndDeadSessions403) {
  auto alice = loggedIn("n2");
  for (const std::string body : {"", "not json", "[]", R"({"session_id": 5})", R"({"a": {"b": "c"}})"}) {
    EXPECT_EQ(post("/skiv/public/session/login", body)->status, 400) << body;
  }
  json wrongAddress = loginBody(alice);
  wrongAddress["cidr"] = "10.77.0.5/29";
  EXPECT_EQ(post("/skiv/public/session/login", wrongAddress.dump())->status, 403);

  json unknown = renewBody(alice);
  unknown["session_id"] = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(post("/skiv/public/session/renew", unknown.dump())->status, 403);
  json otherSignature = renewBody(alice);
  otherSignature["signature"] = "someone-else";
  EXPECT_EQ(post("/skiv/public/session/renew", otherSignature.dump())->status, 403);

  // A released lease ends the session's renewals.
  EXPECT_EQ(get("/skiv/public/dhcp/release?lease_id=" + alice.lease["id"].get<std::string>())->status, 200);
  EXPECT_EQ(get("/skiv/public/dhcp/release?lease_id=" + alice.lease["id"].get<std::string>())->status, 200);
  EXPECT_EQ(post("/skiv/public/session/renew", renewBody(alice).dump())->status, 403);
}

TEST_F(DevServerRefusals, OversizedBodiesAreRefused) {
  std::string huge = R"({"session_id": ")" + std::string(200 * 1024, 'x') + R"("})";
  auto res = post("/skiv/public/session/renew", huge);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(DevServerRefusals, PrivateDomainsServeTheirMembersOnly) {
  // Alice owns a portal of "corp" and is thereby a member; Bob is not.
  const std::string config = "/skiv/private?skiv_name=n1&domain_name=corp&region=eu";
  EXPECT_EQ(get(config, kBobToken)->status, 403);
  EXPECT_EQ(get(config, kBobToken)->body, "not a member of this private domain");
  auto member = get(config);
  ASSERT_EQ(member->status, 200);
  const std::string anchorId = json::parse(member->body)["id"];
  EXPECT_EQ(get("/skiv/private/dhcp/lease?skiv_id=" + anchorId)->status, 200);
}

TEST_F(DevServerRefusals, BackendRequestsUnderAForeignHostNameAreRefused) {
  httplib::Client client("127.0.0.1", server_->port());
  const std::string port = std::to_string(server_->port());
  const struct {
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"[::1]:" + port, true},
      {"api.tolvar.test:" + port, true},  // the name it was given
      {"API.tolvar.test", true},
      {"api.tolvar.test.attacker.example:" + port, false},
      {"rebound.attacker.example:" + port, false},
      {"rebound.attacker.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto res = client.Get("/rest/v1/public_domains", {{"Host", c.host}, {"apikey", server_->anonKey()}});
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status == 403 && res->body == "unknown host", !c.served) << c.host << ": " << res->status;
  }
}

TEST(DevServerExposure, AnotherThanLoopbackHostNeedsAJwtSecretOfItsOwn) {
  char pattern[] = "/tmp/tolvar-devserver-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  for (const char* host : {"0.0.0.0", "10.1.2.3", "::"}) {
    DevServerOptions options;
    options.dbPath = dir + "/devserver.db";
    options.host = host;
    options.port = 0;
    auto server = DevServer::start(std::move(options));
    ASSERT_FALSE(server.ok()) << host;
    EXPECT_EQ(server.error().text(),
              std::string("refusing to listen on ") + host +
                  " with the public development JWT secret: give --jwt-secret");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvar::devstack::testing
