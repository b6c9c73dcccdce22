#pragma once

// Signing in at the accounts backend and taking an anchor token from the API
// server, as the GUI does: a password grant for an access token, then
// "/auth/token" with it.

#include <string>

#include "tolvar/base/result.h"
#include "tolvar/ordell/http_client.h"

namespace tolvar::ctl {

struct SignInParams {
  std::string backendUrl;
  std::string anonKey;
  std::string apiUrl;
  std::string email;
  std::string password;  // a secret: never logged
};

// The backend's access token. A refusal reads as the backend's message.
Result<std::string> signIn(ordell::HttpClient& http, const SignInParams& params);
// An anchor token for the user of `accessToken`.
Result<std::string> anchorToken(ordell::HttpClient& http, const std::string& apiUrl, const std::string& accessToken);

}  // namespace tolvar::ctl
