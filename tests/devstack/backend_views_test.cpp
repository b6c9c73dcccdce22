// The backend's tables and views over HTTP: rows per signed-in user, the
// node views following the API server's sessions, the tier ordering, and
// filter values that stay values.

#include "tests/devstack/backend_client.h"

namespace tolvar::devstack::testing {
namespace {

using nlohmann::json;

// Reduces an answer to its "name" column for comparison.
std::vector<std::string> names(const Answer& answer) {
  std::vector<std::string> out;
  // An error body becomes a one-element list holding its text. An empty list would pass wherever
  // no rows are expected and hide the failure.
  if (!answer.body.is_array()) return {"<not an array: " + answer.body.dump() + ">"};
  for (const auto& row : answer.body) out.push_back(row.value("name", "?"));
  return out;
}

// Reads each view as alice, bob, a fresh user and nobody. Bob and the fresh user share the
// "others" column, as neither owns anything these views would show.
TEST_F(BackendTest, RowsFollowTheSignedInUser) {
  std::string alice = accessToken("alice@example.test", "alice-password");
  std::string bob = accessToken("bob@example.test", "bob-password");
  std::string newcomer = newUser("gus@example.test", "gus-pass")["access_token"];
  using Names = std::vector<std::string>;
  struct Case {
    std::string view;
    Names alice, others, anonymous;
  } cases[] = {
      {"public_domains", {"demo"}, {"demo"}, {"demo"}},
      {"private_domains", {"corp"}, {}, {}},  // alice owns a portal in corp
      {"public_portal_details", {"gw-pub"}, {}, {}},
      {"private_portal_details", {"gw1"}, {}, {}},
      {"public_skiv_details", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(rest(c.view + "?select=*", alice)), c.alice) << c.view;
    EXPECT_EQ(names(rest(c.view + "?select=*", bob)), c.others) << c.view;
    EXPECT_EQ(names(rest(c.view + "?select=*", newcomer)), c.others) << c.view;
    // The anonymous key sent as bearer must count the same as sending no bearer.
    EXPECT_EQ(names(rest(c.view + "?select=*", server_->anonKey())), c.anonymous) << c.view;
    EXPECT_EQ(names(rest(c.view)), c.anonymous) << c.view;  // no bearer: anonymous too
  }

  auto domain = rest("private_domains?select=*", alice).body.at(0);
  for (const char* key : {"id", "created_at", "kelm_id", "name", "subnet", "region", "kelm_host"}) {
    // Indexing a missing key on this non-const json yields null, so an absent column fails the
    // check just as a null one does.
    EXPECT_TRUE(domain[key].is_string()) << key;
  }
  EXPECT_EQ(domain["kelm_port"], 8884);
  EXPECT_TRUE(domain["created_at"].get<std::string>().ends_with("+00:00"));
  auto portal = rest("public_portal_details?select=*", alice).body.at(0);
  EXPECT_EQ(portal["tag"], "lab");
  EXPECT_EQ(portal["domain"], "demo");
  EXPECT_EQ(portal["subnet"], "10.77.0.0/29");
  EXPECT_TRUE(rest("private_portal_details", alice).body.at(0)["tag"].is_null());

  // The owner's id comes from the portal row, which ties the portal to alice's profile without a
  // fixed id in the test.
  auto profile = rest("profiles?select=*&id=eq." + portal["user_id"].get<std::string>(), alice);
  ASSERT_EQ(profile.body.size(), 1u) << profile.body;
  EXPECT_EQ(profile.body[0]["email"], "alice@example.test");
  EXPECT_EQ(profile.body[0]["mp"], 42);
  EXPECT_EQ(profile.body[0]["is_superuser"], false);
  // Bob asking for alice's profile by id sees nothing.
  EXPECT_EQ(rest("profiles?select=*&id=eq." + portal["user_id"].get<std::string>(), bob).body, json::array());
  EXPECT_EQ(rest("profiles?select=*", newcomer).body.at(0)["mp"], 0);
}

TEST_F(BackendTest, ServiceTierOrderingPutsTheLowestFirstAndNullsLast) {
  std::string alice = accessToken("alice@example.test", "alice-password");
  auto tiers = rest("subscriptions?select=service_tier&order=service_tier.asc.nullslast", alice);
  ASSERT_EQ(tiers.status, 200);
  // Comparing the whole body also shows that select returns the one column asked for and nothing
  // else.
  EXPECT_EQ(tiers.body, json::parse(R"([{"service_tier": "1"}, {"service_tier": "2"}, {"service_tier": null}])"));
  auto descending = rest("subscriptions?select=service_tier&order=service_tier.desc.nullsfirst", alice);
  // Both the direction and the place of the nulls are reversed, so neither check can pass on the
  // table's stored order alone.
  EXPECT_EQ(descending.body.at(0)["service_tier"], nullptr);
  EXPECT_EQ(descending.body.at(1)["service_tier"], "2");
  EXPECT_EQ(rest("subscriptions?select=service_tier", accessToken("bob@example.test", "bob-password")).body,
            json::array());
}

// Follows one node through lease, login and logout, reading the views after each step. Its rows
// may exist only between login and logout.
TEST_F(BackendTest, NodeViewsFollowTheApiServersSessions) {
  std::string access = accessToken("alice@example.test", "alice-password");
  httplib::Client client("127.0.0.1", server_->port());
  // Trades the backend's access token for one of the API server's own, which the anchor then uses.
  // This links the node to alice.
  auto minted = client.Get("/auth/token", {{"Authorization", "Bearer " + access}});
  ASSERT_EQ(minted->status, 200);
  auto anchor = newAnchor(false, true, json::parse(minted->body)["access_token"].get<std::string>());
  const std::string name = "5b0c0f9e-0000-4000-8000-00000000aaaa";
  ASSERT_TRUE(anchor->GetAnchorConfig(name, "demo", "local").ok());
  ASSERT_TRUE(anchor->LeaseIP().ok());
  const std::string byName = "public_skiv_details?select=*&name=eq." + name;
  EXPECT_EQ(rest(byName, access).body, json::array());  // leased but not logged in

  ASSERT_TRUE(anchor->Login().ok());
  auto details = rest(byName, access);
  ASSERT_EQ(details.body.size(), 1u) << details.body;
  EXPECT_EQ(details.body[0]["id"], anchor->config()->ID);
  EXPECT_EQ(details.body[0]["domain"], "demo");
  EXPECT_EQ(details.body[0]["region"], "local");
  // The key must be absent here, unlike in the portal views, where a portal without a tag has the
  // key with a null value.
  EXPECT_FALSE(details.body[0].contains("tag"));
  auto sessions = rest("public_skiv_sessions?select=*", access);
  ASSERT_EQ(sessions.body.size(), 1u);
  EXPECT_EQ(sessions.body[0]["id"], anchor->config()->ID);  // the node's id, not the session's
  EXPECT_EQ(sessions.body[0]["cidr"], "10.77.0.1/29");
  EXPECT_TRUE(sessions.body[0]["updated_at"].is_string());
  EXPECT_EQ(rest(byName, accessToken("bob@example.test", "bob-password")).body, json::array());
  // The node joined demo, a public domain, so the private view must stay empty even for its owner.
  EXPECT_EQ(rest("private_skiv_details?select=*&name=eq." + name, access).body, json::array());

  ASSERT_TRUE(anchor->Logout().ok());
  EXPECT_EQ(rest(byName, access).body, json::array());
  EXPECT_EQ(rest("public_skiv_sessions?select=*", access).body, json::array());
}

// Sends values that would change the result if they were read as SQL or as wildcards. For example,
// x%27%20OR%20%271%27%3D%271 arrives as x' OR '1'='1 and must simply match no domain of that name.
TEST_F(BackendTest, FilterValuesAreOnlyValues) {
  std::string alice = accessToken("alice@example.test", "alice-password");
  for (const std::string value :
       {"x%27%20OR%20%271%27%3D%271", "demo%27--", "1%3B%20DROP%20TABLE%20domains%3B%20--", "%25", "*",
        "demo%22%20OR%20name%20IS%20NOT%20NULL%20--", "eq.demo"}) {
    auto answer = rest("public_domains?select=*&name=eq." + value, alice);
    EXPECT_EQ(answer.status, 200) << value;
    // The last value makes the filter "eq.eq.demo": only the first "eq." is the operator, so the
    // name sought is "eq.demo" and nothing matches.
    EXPECT_EQ(answer.body, json::array()) << value;
  }
  // The plain name does find its row, so the empty answers above are not due to a filter that
  // never matches.
  EXPECT_EQ(names(rest("public_domains?select=*&name=eq.demo", alice)), std::vector<std::string>{"demo"});
  // Filters combine with AND: corp alone would match for alice, but the second condition rules it
  // out.
  EXPECT_EQ(names(rest("private_domains?select=*&name=eq.corp&id=eq.nope", alice)), std::vector<std::string>{});

  // Unknown columns, malformed operators or directions, and unknown tables each have their own
  // code. "order=1" is taken as a column name, not a position, and SQLite's own sqlite_master is
  // answered like a table that does not exist.
  struct Case {
    std::string target;
    int status;
    std::string code;
  } refusals[] = {
      {"public_domains?select=name,password", 400, "42703"},
      {"public_domains?select=*&name;drop=eq.x", 400, "42703"},
      {"public_domains?name=like.d*", 400, "PGRST100"},
      {"public_domains?order=name.sideways", 400, "PGRST100"},
      {"public_domains?order=1", 400, "42703"},
      {"users", 404, "PGRST205"},
      {"sqlite_master", 404, "PGRST205"},
  };
  for (const auto& c : refusals) {
    auto answer = rest(c.target, alice);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body.value("code", ""), c.code) << c.target;
  }
  // Read again at the end to show that the DROP TABLE value above left the table and its row in
  // place.
  EXPECT_EQ(names(rest("public_domains?select=*")), std::vector<std::string>{"demo"});
}

}  // namespace
}  // namespace tolvar::devstack::testing
