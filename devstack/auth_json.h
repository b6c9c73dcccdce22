#pragma once

// The answers of the accounts API in the hosted service's shapes: the user
// record, the session, and errors {"code", "error_code", "msg"}.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devstack/account_store.h"
#include "devstack/reply.h"

namespace tolvar::devstack {

Reply jsonReply(int status, const nlohmann::json& body);
Reply authError(int status, std::string_view errorCode, std::string_view message);
// A store or crypto failure: logged, answered 500 without detail.
Reply internalErrorReply(const Error& error);

nlohmann::json userJson(const AccountRow& account);

// Timestamps as the hosted service writes them ("+00:00", not "Z").
std::string withOffset(const std::string& rfc3339Text);

}  // namespace tolvar::devstack
