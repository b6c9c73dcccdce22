/*
 * Holds the current UserState and replaces it whole when an authentication event calls for it. The
 * state is already new when changed goes out, and signedInChanged follows it if the user's id
 * differs.
 */
#include "skiv/providers/user_notifier.h"

#include "skiv/backend/log.h"

namespace skiv {

UserNotifier::UserNotifier(AuthClient& auth, QObject* parent)
    : QObject(parent), state_(UserState::fromSession(auth.currentSession())) {
  connect(&auth, &AuthClient::authStateChanged, this, &UserNotifier::onAuthEvent);
}

void UserNotifier::onAuthEvent(AuthEvent event, const SessionPtr& session) {
  // Taken before the switch replaces state_. Having no user counts as an empty id, so signing in
  // and signing out both show up as a difference.
  const QString previousUser = state_.user ? state_.user->id : QString();
  switch (event) {
    case AuthEvent::signedIn:
    case AuthEvent::tokenRefreshed:
    case AuthEvent::userUpdated:
      state_ = UserState::fromSession(session);
      break;
    case AuthEvent::signedOut:
      state_ = UserState{};
      break;
    case AuthEvent::initialSession:
    case AuthEvent::passwordRecovery:
      // Returns instead of breaking, so that neither signal is sent for an untouched state.
      return;
  }
  qCDebug(lcData) << "User state replaced; signed in:" << (state_.session != nullptr);
  emit changed();
  const QString user = state_.user ? state_.user->id : QString();
  if (user != previousUser) emit signedInChanged();
}

}  // namespace skiv
