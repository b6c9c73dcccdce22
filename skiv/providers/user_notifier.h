#pragma once

// The sign-in state (`userProvider`). It starts from the backend client's
// current session and then follows its authentication events for the rest
// of the run: signed-in, token-refreshed and user-updated take the event's
// session; signed-out gives a fresh state; every other event changes
// nothing (a recovery code alone does not sign anyone in).

#include <QObject>

#include "skiv/backend/auth_client.h"
#include "skiv/providers/user_state.h"

namespace skiv {

class UserNotifier : public QObject {
  Q_OBJECT

 public:
  explicit UserNotifier(AuthClient& auth, QObject* parent = nullptr);

  const UserState& state() const noexcept { return state_; }

 signals:
  // After every replacement of the state, also when the new one looks the
  // same: a refreshed session carries a new token.
  void changed();
  // Only when who is signed in changes (sign-in, sign-out, another user),
  // never for a token refresh: what is built per user follows this one.
  void signedInChanged();

 private:
  void onAuthEvent(AuthEvent event, const SessionPtr& session);

  UserState state_;
};

}  // namespace skiv
