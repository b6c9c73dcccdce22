#pragma once

// The accounts API of the hosted backend, answered locally: e-mail sign-up
// confirmed by a 6-digit one-time code (written to the log instead of
// mailed), password sign-in, refresh-token rotation, password recovery by
// code, the signed-in user's record and password, and sign-out.
//
// Requests share the store's one lock with the API server, but password
// hashing (deliberately slow) runs outside it.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "devstack/access_token.h"
#include "devstack/auth_json.h"
#include "devstack/account_store.h"
#include "devstack/password_hash.h"
#include "devstack/reply.h"

namespace tolvar::devstack {

Reply internalErrorReply(const Error& error);

struct AuthOptions {
  std::chrono::seconds accessTokenLifetime{3600};
  // A rotated refresh token still refreshes for this long, so that two
  // refreshes racing each other do not sign the user out.
  std::chrono::milliseconds refreshReuseWindow{10000};
  std::chrono::milliseconds codeLifetime{std::chrono::hours(1)};
  // Least time between two code mails to one address.
  std::chrono::milliseconds mailInterval{60000};
  int maxCodeAttempts = 5;
  ScryptCost passwordCost{};
};

class AuthService {
 public:
  AuthService(Store& store, std::mutex& mutex, const JwtCodec& jwt, std::string issuer, AuthOptions options);

  Reply signUp(const nlohmann::json& body);
  Reply signInWithPassword(const nlohmann::json& body);
  Reply refresh(const nlohmann::json& body);
  Reply verify(const nlohmann::json& body);
  Reply resend(const nlohmann::json& body);
  Reply recover(const nlohmann::json& body);
  Reply user(const std::string& bearer);
  Reply updateUser(const std::string& bearer, const nlohmann::json& body);
  Reply logout(const std::string& bearer, const std::string& scope);

 private:
  struct SignedIn {
    AccessClaims claims;
    AccountRow account;
  };
  // The caller's live sign-in session, or the refusal to answer.
  std::variant<SignedIn, Reply> signedInLocked(const std::string& bearer);
  // A new sign-in session with its first refresh token, answered as the
  // session record.
  Reply openSessionLocked(const std::string& userId, const char* method);
  // Access token and session record for `refreshToken` of `sessionId`.
  Reply sessionReplyLocked(const std::string& userId, const std::string& sessionId, const std::string& refreshToken,
                           const char* method);
  // Makes, stores and "mails" a one-time code; refuses while the last mail
  // is younger than the interval.
  std::optional<Reply> sendCodeLocked(const AccountRow& account, CodeType type);
  // Runs `body` in one transaction, kept only if it answers below 400.
  template <typename Body>
  Reply inTransaction(Body&& body);

  std::mutex& mutex_;
  Store& store_;
  AccountStore accounts_;
  const JwtCodec& jwt_;
  std::string issuer_;
  AuthOptions options_;
  // Compared against when the e-mail is unknown, so that the answer takes
  // as long as for a wrong password.
  std::string decoyHash_;
};

template <typename Body>
Reply AuthService::inTransaction(Body&& body) {
  if (auto begun = store_.db().exec("BEGIN IMMEDIATE"); !begun.ok()) return internalErrorReply(begun.error());
  Reply reply = body();
  if (reply.status < 400) {
    auto committed = store_.db().exec("COMMIT");
    if (committed.ok()) return reply;
    reply = internalErrorReply(committed.error());
  }
  (void)store_.db().exec("ROLLBACK");
  return reply;
}

// Lower-cased e-mail address, or nothing when it is not one.
std::optional<std::string> normalizedEmail(const std::string& text);
// The text member `key` of a JSON object, or nothing.
std::optional<std::string> textField(const nlohmann::json& body, const char* key);

}  // namespace tolvar::devstack
