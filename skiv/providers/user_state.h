#pragma once

// Who is signed in: the backend's user record (its id keys the profile and
// subscription reads) and the session (its access token authorises calls to
// the API server). A fresh state has neither. Immutable; replaced whole.

#include <optional>

#include "skiv/backend/auth_session.h"

namespace skiv {

struct UserState {
  std::optional<AuthUser> user;
  SessionPtr session;

  static UserState fromSession(const SessionPtr& session) {
    if (!session) return UserState{};
    return UserState{session->user, session};
  }
};

}  // namespace skiv
