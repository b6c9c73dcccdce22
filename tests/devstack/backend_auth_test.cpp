// The accounts backend over HTTP: sign-up confirmed by the logged code,
// password sign-in and its refusals, refresh-token rotation, recovery,
// sign-out, and what it does with bad keys, tokens and bodies.

#include "devstack/jwt.h"
#include "tests/devstack/backend_client.h"

namespace tolvar::devstack::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Walks one account from unconfirmed to usable. The order matters: the early sign-in must come
// before the code is redeemed, and the second redemption and second sign-up must come after it.
TEST_F(BackendTest, SignUpThenCodeFromTheLogGivesASession) {
  auto signedUp = post("/auth/v1/signup", {{"email", "Carol@Example.test"},
                                           {"password", "carol-pass"},
                                           {"code_challenge", "x"},
                                           {"code_challenge_method", "s256"}});
  ASSERT_EQ(signedUp.status, 200) << signedUp.body;
  // The address was sent in mixed case and comes back in lower case. The later calls, and the
  // search of the log, use that form.
  EXPECT_EQ(signedUp.body["email"], "carol@example.test");
  EXPECT_TRUE(signedUp.body["email_confirmed_at"].is_null());

  // Unconfirmed: the password is right, the address not yet proven.
  auto early = signIn("carol@example.test", "carol-pass");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body["msg"], "Email not confirmed");
  EXPECT_EQ(errorCode(early), "email_not_confirmed");

  std::string code = codeFor("carol@example.test");
  // codeFor() answers an empty string when no log line matches, so the length check stops the test
  // here instead of letting it fail later with a puzzling 403.
  ASSERT_EQ(code.size(), 6u);
  auto session = post("/auth/v1/verify", {{"type", "signup"}, {"email", "carol@example.test"}, {"token", code}});
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(session.body["token_type"], "bearer");
  EXPECT_EQ(session.body["expires_in"], 3600);
  EXPECT_GT(session.body["expires_at"].get<int64_t>(), 0);
  EXPECT_FALSE(session.body["refresh_token"].get<std::string>().empty());
  // The confirmed user must be the one made by the sign-up, not a second account for the same
  // address.
  EXPECT_EQ(session.body["user"]["id"], signedUp.body["id"]);
  EXPECT_FALSE(session.body["user"]["email_confirmed_at"].is_null());

  auto me = call("GET", "/auth/v1/user", nullptr, session.body["access_token"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["email"], "carol@example.test");
  // A code is good once; the password works from now on.
  EXPECT_EQ(post("/auth/v1/verify", {{"type", "signup"}, {"email", "carol@example.test"}, {"token", code}}).status,
            403);
  EXPECT_EQ(signIn("carol@example.test", "carol-pass").status, 200);
  // The password differs from the first one on purpose: the address alone decides that the account
  // exists.
  EXPECT_EQ(errorCode(post("/auth/v1/signup", {{"email", "carol@example.test"}, {"password", "other-pass"}})),
            "user_already_exists");
  // Only the code ever reaches the log, never a password or token.
  for (const auto& line : log_.plainLines()) EXPECT_EQ(line.find("carol-pass"), std::string::npos) << line;
}

// Each row posts one bad body and pins the status, the error code and the exact message. A wrong
// password and an unknown address must answer alike, so a caller cannot tell which addresses have
// accounts. Fields of the wrong JSON type count as wrong credentials, and with both fields empty
// the address is complained about, not the password.
TEST_F(BackendTest, RefusalsCarryTheHostedMessages) {
  struct Case {
    std::string target;
    json body;
    int status;
    std::string errorCode, message;
  } cases[] = {
      {"/auth/v1/token?grant_type=password", {{"email", "alice@example.test"}, {"password", "wrong-one"}}, 400,
       "invalid_credentials", "Invalid login credentials"},
      {"/auth/v1/token?grant_type=password", {{"email", "nobody@example.test"}, {"password", "alice-password"}}, 400,
       "invalid_credentials", "Invalid login credentials"},
      {"/auth/v1/token?grant_type=password", {{"email", 5}, {"password", json::array()}}, 400, "invalid_credentials",
       "Invalid login credentials"},
      {"/auth/v1/token?grant_type=refresh_token", {{"refresh_token", "unknown"}}, 400, "refresh_token_not_found",
       "Invalid Refresh Token: Refresh Token Not Found"},
      {"/auth/v1/signup", {{"email", "dave@example.test"}, {"password", "abc"}}, 422, "weak_password",
       "Password should be at least 6 characters."},
      {"/auth/v1/signup", {{"email", "not an address"}, {"password", "abcdefg"}}, 400, "validation_failed",
       "Unable to validate email address: invalid format"},
      {"/auth/v1/signup", {{"email", ""}, {"password", ""}}, 400, "validation_failed",
       "Unable to validate email address: invalid format"},
      {"/auth/v1/verify", {{"type", "signup"}, {"email", "alice@example.test"}, {"token", "123456"}}, 403,
       "otp_expired", "Token has expired or is invalid"},
      {"/auth/v1/verify", {{"type", "magiclink"}, {"email", "alice@example.test"}, {"token", "123456"}}, 400,
       "validation_failed", "Verify requires a verification type of signup or recovery"},
      {"/auth/v1/resend", {{"type", "signup"}, {"email", ""}}, 400, "validation_failed",
       "Unable to validate email address: invalid format"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(errorCode(answer), c.errorCode) << c.body;
    // value() supplies its default only for a missing key; on a body that is not a JSON object it
    // throws, which also fails the test.
    EXPECT_EQ(answer.body.value("msg", ""), c.message) << c.body;
    // The body repeats the HTTP status as a number under "code", beside the textual "error_code".
    EXPECT_EQ(answer.body.value("code", 0), c.status);
    // The token endpoint adds the OAuth pair "error" and "error_description" to the usual fields,
    // for the password and the refresh grants alike.
    if (c.target.starts_with("/auth/v1/token")) {
      EXPECT_EQ(answer.body.value("error_description", ""), c.message);
      EXPECT_EQ(answer.body.value("error", ""), "invalid_grant");
    }
  }
}

// Runs the same exchange twice, with a reuse window of ten seconds and then of zero. Signing in
// gives r0, refreshing with r0 gives r1, and r0 is then sent again. Only that third step and what
// follows depend on the window.
TEST_F(BackendTest, RefreshRotatesWithAShortReuseWindow) {
  for (auto window : {10s, 0s}) {
    // The old server goes away before the option changes, and startServer() then brings up one
    // that runs with the new window. Tokens are fetched anew in each pass, so none is carried
    // between servers.
    server_.reset();
    auth_.refreshReuseWindow = window;
    startServer();
    auto first = signIn("alice@example.test", "alice-password");
    ASSERT_EQ(first.status, 200);
    std::string r0 = first.body["refresh_token"];
    auto second = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", r0}});
    ASSERT_EQ(second.status, 200) << second.body;
    std::string r1 = second.body["refresh_token"];
    EXPECT_NE(r1, r0);
    EXPECT_EQ(second.body["user"]["email"], "alice@example.test");

    auto again = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", r0}});
    if (window > 0s) {
      // A duplicate refresh inside the window keeps the user signed in.
      ASSERT_EQ(again.status, 200) << again.body;
      // The duplicate use of r0 must not have cost r1 its validity; otherwise a client that sent
      // two refreshes at once could lose its session.
      EXPECT_EQ(post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", r1}}).status, 200);
    } else {
      // Reuse after the window ends the whole session.
      EXPECT_EQ(errorCode(again), "refresh_token_already_used");
      EXPECT_EQ(again.body["msg"], "Invalid Refresh Token: Already Used");
      // r1 was never used, yet it is refused as not found: presenting the spent r0 took down the
      // whole chain, not just the old token.
      auto later = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", r1}});
      EXPECT_EQ(errorCode(later), "refresh_token_not_found");
    }
  }
}

// Asks for a code, opens a second session with the old password, then resets the password through
// the recovery session. The second session exists only to show at the end that the reset reaches
// sessions other than the one that made it.
TEST_F(BackendTest, RecoveryCodeSetsANewPassword) {
  ASSERT_EQ(post("/auth/v1/recover", {{"email", "bob@example.test"}, {"code_challenge", "c"}}).status, 200);
  // Unknown addresses get the same answer, and no code.
  ASSERT_EQ(post("/auth/v1/recover", {{"email", "ghost@example.test"}}).status, 200);
  EXPECT_EQ(codeFor("ghost@example.test"), "");
  // This also shows that asking for a recovery code leaves the old password working until a new
  // one is set.
  auto stale = signIn("bob@example.test", "bob-password");  // a session from before the reset
  ASSERT_EQ(stale.status, 200);

  auto session =
      post("/auth/v1/verify", {{"type", "recovery"}, {"email", "bob@example.test"}, {"token", codeFor("bob@example.test")}});
  ASSERT_EQ(session.status, 200) << session.body;
  std::string access = session.body["access_token"];
  // Refusing the unchanged password must leave the recovery session usable, because the next
  // request sends the same access token.
  auto same = call("PUT", "/auth/v1/user", {{"password", "bob-password"}}, access);
  EXPECT_EQ(errorCode(same), "same_password");
  auto updated = call("PUT", "/auth/v1/user", {{"password", "bob-new-password"}}, access);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body["email"], "bob@example.test");

  EXPECT_EQ(errorCode(signIn("bob@example.test", "bob-password")), "invalid_credentials");
  EXPECT_EQ(signIn("bob@example.test", "bob-new-password").status, 200);
  // The new password ended the other sign-ins.
  auto refreshed = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", stale.body["refresh_token"]}});
  EXPECT_EQ(errorCode(refreshed), "refresh_token_not_found");
}

TEST_F(BackendTest, ACodeSurvivesOnlyAFewWrongGuesses) {
  ASSERT_EQ(post("/auth/v1/signup", {{"email", "erin@example.test"}, {"password", "erin-pass"}}).status, 200);
  std::string code = codeFor("erin@example.test");
  // Picks a guess that is sure to differ from the real code: normally 000000, but 000001 if the
  // code happens to be 000000.
  std::string wrong = code == "000000" ? "000001" : "000000";
  // Five wrong guesses use the code up, so the sixth attempt below fails although it carries the
  // right code.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("/auth/v1/verify", {{"type", "signup"}, {"email", "erin@example.test"}, {"token", wrong}}).status,
              403);
  }
  EXPECT_EQ(post("/auth/v1/verify", {{"type", "signup"}, {"email", "erin@example.test"}, {"token", code}}).status,
            403);
  // A resent code starts afresh and replaces the old one.
  ASSERT_EQ(post("/auth/v1/resend", {{"type", "signup"}, {"email", "erin@example.test"}}).status, 200);
  // codeFor() keeps the last matching line, so it now finds the resent code rather than the one
  // from the sign-up. The resend follows the sign-up mail closely, so this test needs a much
  // shorter mailInterval than the hour set in the next one.
  std::string fresh = codeFor("erin@example.test");
  EXPECT_EQ(post("/auth/v1/verify", {{"type", "signup"}, {"email", "erin@example.test"}, {"token", fresh}}).status,
            200);
}

TEST_F(BackendTest, CodeMailsAreRateLimitedAndCodesExpire) {
  server_.reset();
  // With an hour between mails, the sign-up mail alone is enough to have the resend refused. The
  // zero lifetime makes the code stale by the time it is redeemed. Both are set while no server
  // runs, so the new one starts with them.
  auth_.mailInterval = std::chrono::hours(1);
  auth_.codeLifetime = 0ms;
  startServer();
  ASSERT_EQ(post("/auth/v1/signup", {{"email", "fay@example.test"}, {"password", "fay-pass"}}).status, 200);
  auto resent = post("/auth/v1/resend", {{"type", "signup"}, {"email", "fay@example.test"}});
  EXPECT_EQ(resent.status, 429);
  EXPECT_EQ(errorCode(resent), "over_email_send_rate_limit");
  auto expired = post("/auth/v1/verify",
                      {{"type", "signup"}, {"email", "fay@example.test"}, {"token", codeFor("fay@example.test")}});
  EXPECT_EQ(errorCode(expired), "otp_expired");
}

TEST_F(BackendTest, SignOutEndsTheSession) {
  auto session = signIn("alice@example.test", "alice-password");
  std::string access = session.body["access_token"];
  auto out = call("POST", "/auth/v1/logout", nullptr, access);
  EXPECT_EQ(out.status, 204);
  // The token still has a valid signature and has not expired, so "session_not_found" instead of
  // "bad_jwt" shows that the session itself is looked up on each such request.
  EXPECT_EQ(errorCode(call("GET", "/auth/v1/user", nullptr, access)), "session_not_found");
  auto refreshed = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", session.body["refresh_token"]}});
  EXPECT_EQ(errorCode(refreshed), "refresh_token_not_found");
  EXPECT_EQ(call("POST", "/auth/v1/logout?scope=everything", nullptr, access).status, 400);
}

// Tries four unusable keys on three paths. The last path names no real endpoint and must still
// answer 401, not 404, so the key is judged before the route.
TEST_F(BackendTest, ApiKeyIsRequiredOnEveryBackendPath) {
  JwtCodec otherSecret("another-secret-of-at-least-32-characters");
  std::string userToken = accessToken("alice@example.test", "alice-password");
  for (const std::string target : {"/auth/v1/user", "/rest/v1/public_domains", "/auth/v1/nothing"}) {
    // The empty string makes call() send no apikey header at all. The other three are a malformed
    // key, an anonymous key signed with a different secret, and a user's access token, which is
    // properly signed but is no API key.
    for (const std::string& key : {std::string(), std::string("garbage"), anonKey(otherSecret), userToken}) {
      auto answer = call("GET", target, nullptr, "", key);
      EXPECT_EQ(answer.status, 401) << target << " " << key;
      EXPECT_EQ(answer.body.value("msg", ""), key.empty() ? "No API key found in request" : "Invalid API key");
    }
  }
  // With no key argument, call() sends the server's own anonymous key, the control for the
  // refusals above.
  EXPECT_EQ(rest("public_domains").status, 200);
}

// Takes one good token apart and rebuilds it in ways that each break one thing, then offers every
// result to the auth, table and token endpoints.
TEST_F(BackendTest, BadJwtsAreRefusedEverywhere) {
  std::string good = accessToken("alice@example.test", "alice-password");
  // Cuts out the middle of header.payload.signature. For "aaa.bbb.ccc" the dots are at 3 and 7, so
  // substr(4, 3) gives "bbb".
  auto claims = json::parse(*base64UrlDecode(good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1)));
  std::string payload = base64UrlEncode(claims.dump());
  JwtCodec sameSecret(kDefaultJwtSecret);
  json expiredClaims = claims;
  // Seconds since 1970, so long past. The token is signed with the server's secret, which leaves
  // the expiry as its only flaw.
  expiredClaims["exp"] = 1000;
  std::string unsignedToken = base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".";
  // Keeps the good payload and signature under a header that names another algorithm.
  std::string hs512 = base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." + payload + "." +
                      good.substr(good.rfind('.') + 1);
  std::string tampered = good;
  // Replaces the middle character with A, or with B if it already is A, so the token always
  // changes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {unsignedToken, hs512, tampered, sameSecret.sign(expiredClaims),
                                JwtCodec("another-secret-of-at-least-32-characters").sign(claims), std::string("a.b.c"),
                                std::string(5000, '.')}) {
    EXPECT_EQ(errorCode(call("GET", "/auth/v1/user", nullptr, bad)), "bad_jwt") << bad;
    EXPECT_EQ(rest("profiles", bad).status, 401) << bad;
    // /auth/token gets the bearer alone, without the apikey header that call() would add.
    httplib::Client client("127.0.0.1", server_->port());
    EXPECT_EQ(client.Get("/auth/token", {{"Authorization", "Bearer " + bad}})->status, 401) << bad;
  }
  // The untouched token still works, so the refusals come from the changes and not from a session
  // that has ended.
  EXPECT_EQ(call("GET", "/auth/v1/user", nullptr, good).status, 200);
}

TEST_F(BackendTest, MalformedBodiesAreClearErrors) {
  // Uses the HTTP client directly because call() serialises a json value and so could not send
  // broken text.
  httplib::Client client("127.0.0.1", server_->port());
  httplib::Headers headers{{"apikey", server_->anonKey()}};
  // The second and third are valid JSON but not objects, and are refused just like text that does
  // not parse.
  for (const std::string body : {"not json", "[1, 2]", "\"text\"", "{\"email\": "}) {
    auto res = client.Post("/auth/v1/signup", headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(json::parse(res->body)["error_code"], "bad_json");
  }
  // 204800 opening braces are not valid JSON either, so 413 in place of 400 shows that the size is
  // judged before the content.
  auto huge = client.Post("/auth/v1/token?grant_type=password", headers, std::string(200 * 1024, '{'),
                          "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  auto pkce = post("/auth/v1/token?grant_type=pkce", {{"auth_code", "x"}, {"code_verifier", "y"}});
  EXPECT_EQ(pkce.status, 400);
  EXPECT_EQ(pkce.body["error"], "unsupported_grant_type");
}

}  // namespace
}  // namespace tolvar::devstack::testing
