#pragma once

// Talks to a test devserver's accounts backend the way the GUI's client
// does: the anonymous key in "apikey" on every request, JSON bodies, the
// session's access token as bearer. One-time codes are read from the log.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/devstack/devserver_fixture.h"
#include "tests/support/captured_log.h"

namespace tolvar::devstack::testing {

struct Answer {
  int status = 0;
  nlohmann::json body;  // null when the body is empty or not JSON
};

class BackendTest : public DevServerTest {
 protected:
  Answer call(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
              const std::string& bearer = "", const std::optional<std::string>& apikey = std::nullopt) {
    httplib::Client client("127.0.0.1", server_->port());
    httplib::Headers headers{{"apikey", apikey.value_or(server_->anonKey())}};
    if (apikey && apikey->empty()) headers.clear();
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    std::string text = body.is_null() ? "" : body.dump();
    httplib::Result res = method == "GET"   ? client.Get(target.c_str(), headers)
                          : method == "PUT" ? client.Put(target.c_str(), headers, text, "application/json")
                                            : client.Post(target.c_str(), headers, text, "application/json");
    if (!res) return {};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }
  Answer post(const std::string& target, const nlohmann::json& body, const std::string& bearer = "") {
    return call("POST", target, body, bearer);
  }
  Answer rest(const std::string& target, const std::string& bearer = "") {
    return call("GET", "/rest/v1/" + target, nullptr, bearer);
  }

  Answer signIn(const std::string& email, const std::string& password) {
    return post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}});
  }
  std::string accessToken(const std::string& email, const std::string& password) {
    auto session = signIn(email, password);
    EXPECT_EQ(session.status, 200) << session.body;
    return session.body.value("access_token", "");
  }

  // The last code "mailed" to `email` ("... code: 123456" in the log).
  std::string codeFor(const std::string& email) {
    std::string code;
    const std::regex pattern("code: ([0-9]{6})");
    for (const auto& line : log_.plainLines()) {
      std::smatch match;
      if (line.find(email) != std::string::npos && std::regex_search(line, match, pattern)) code = match[1];
    }
    return code;
  }

  // Signs a new user up and confirms the address; answers the session.
  nlohmann::json newUser(const std::string& email, const std::string& password) {
    EXPECT_EQ(post("/auth/v1/signup", {{"email", email}, {"password", password}}).status, 200);
    auto verified = post("/auth/v1/verify", {{"type", "signup"}, {"email", email}, {"token", codeFor(email)}});
    EXPECT_EQ(verified.status, 200) << verified.body;
    return verified.body;
  }

  static std::string errorCode(const Answer& a) { return a.body.is_object() ? a.body.value("error_code", "") : ""; }

  tolvar::testing::CapturedLog log_;
};

}  // namespace tolvar::devstack::testing
