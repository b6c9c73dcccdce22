/*
 * Turns account rows and failures into the JSON answers of the accounts API. The error helpers end
 * in jsonReply, so one place sets the encoding and the content type.
 */
#include "devstack/auth_json.h"

#include "tolvar/log/logger.h"

namespace tolvar::devstack {

using nlohmann::json;

Reply jsonReply(int status, const json& body) {
  // Bytes that are not valid UTF-8 become replacement characters; the default strict handler would
  // throw, for example on a stored e-mail holding such bytes.
  return {status, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json"};
}

Reply authError(int status, std::string_view errorCode, std::string_view message) {
  return jsonReply(status, {{"code", status}, {"error_code", errorCode}, {"msg", message}});
}

Reply internalErrorReply(const Error& error) {
  log::error("Devserver request failed: {}", error);
  return authError(500, "unexpected_failure", "Unexpected failure, please check server logs for more information");
}

std::string withOffset(const std::string& text) {
  // Swaps a trailing "Z" for the offset: "10:00:00Z" becomes "10:00:00+00:00". Other text comes
  // back unchanged.
  if (!text.empty() && text.back() == 'Z') return text.substr(0, text.size() - 1) + "+00:00";
  return text;
}

json userJson(const AccountRow& a) {
  // An unset time is written as null, so its key stays in the record.
  auto time = [](const std::optional<std::string>& t) { return t ? json(withOffset(*t)) : json(nullptr); };
  json user{{"id", a.userId},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", a.email},
            {"email_confirmed_at", time(a.confirmedAt)},
            {"phone", ""},
            {"confirmation_sent_at", time(a.confirmationSentAt)},
            {"recovery_sent_at", time(a.recoverySentAt)},
            {"confirmed_at", time(a.confirmedAt)},
            {"last_sign_in_at", time(a.lastSignInAt)},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", {{"email", a.email}, {"email_verified", a.confirmedAt.has_value()}, {"sub", a.userId}}},
            {"identities", json::array()},
            {"created_at", withOffset(a.createdAt)},
            {"updated_at", withOffset(a.updatedAt)},
            {"is_anonymous", false}};
  return user;
}

}  // namespace tolvar::devstack
