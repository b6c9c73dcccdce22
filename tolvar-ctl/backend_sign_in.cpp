/*
 * Trades an e-mail address and password for an access token, and that token for an anchor token.
 * The caller passes the result of signIn() to anchorToken(). Both turn a failed request, a status
 * other than 200 or an answer without a token into an error that starts with the step that failed.
 */
#include "tolvar-ctl/backend_sign_in.h"

#include <nlohmann/json.hpp>

namespace tolvar::ctl {
namespace {

// The backend's refusal names its reason in "msg" (the accounts service) or
// is a one-line text (the API server).
Error refusal(const ordell::HttpResponse& response) {
  // With false as the last argument a body that is not JSON gives a discarded value instead of an
  // exception. is_object() is then false and the plain-text path below is taken.
  const auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (json.is_object() && json.contains("msg") && json["msg"].is_string()) {
    return errorf("{}: {}", response.status, json["msg"].get<std::string>());
  }
  return ordell::statusError(response);
}

Result<std::string> stringField(const std::string& body, const char* field, const char* what) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  // The order matters: the field is looked up only once it is known to exist, and read as a string
  // only once it is one. An empty string counts as missing.
  if (!json.is_object() || !json.contains(field) || !json[field].is_string() ||
      json[field].get<std::string>().empty()) {
    // Names the field but does not quote the body, which may hold credentials.
    return errorf("{}: the answer has no {}", what, field);
  }
  return json[field].get<std::string>();
}

}  // namespace

Result<std::string> signIn(ordell::HttpClient& http, const SignInParams& params) {
  const nlohmann::json body = {{"email", params.email}, {"password", params.password}};
  auto response = http.post(params.backendUrl + "/auth/v1/token?grant_type=password",
                            {"apikey: " + params.anonKey, "Content-Type: application/json"}, body.dump());
  if (!response) return std::move(response).error().wrap("sign-in failed: ");
  if (response->status != 200) return refusal(*response).wrap("sign-in failed: ");
  return stringField(response->body, "access_token", "sign-in failed");
}

Result<std::string> anchorToken(ordell::HttpClient& http, const std::string& apiUrl, const std::string& accessToken) {
  auto response = http.get(apiUrl + "/auth/token", {"Authorization: Bearer " + accessToken});
  if (!response) return std::move(response).error().wrap("no anchor token: ");
  if (response->status != 200) return refusal(*response).wrap("no anchor token: ");
  return stringField(response->body, "access_token", "no anchor token");
}

}  // namespace tolvar::ctl
