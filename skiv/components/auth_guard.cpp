/*
 * Swaps two pages of one stacked layout as the user's session appears and disappears, building the
 * authentication page on demand and discarding it after sign-in.
 */
#include "skiv/components/auth_guard.h"

#include <QStackedLayout>

#include "skiv/app/app_context.h"
#include "skiv/components/matrix_rain_background.h"
#include "skiv/providers/providers.h"
#include "skiv/screens/screens.h"

namespace skiv {

AuthGuard::AuthGuard(AppContext& app, QWidget* content, QWidget* parent)
    : QWidget(parent), app_(app), content_(content), stack_(new QStackedLayout(this)),
      guarded_(new MatrixRainBackground(content)) {
  stack_->addWidget(guarded_);
  connect(&app_.providers.userProvider(), &UserNotifier::signedInChanged, this, &AuthGuard::follow);
  // The signal reports only later changes, so the state at construction has to be read here.
  follow();
}

bool AuthGuard::showsContent() const { return stack_->currentWidget() == guarded_; }

void AuthGuard::follow() {
  const bool signedIn = app_.providers.userProvider().state().session != nullptr;
  if (signedIn) {
    stack_->setCurrentWidget(guarded_);
    // The layout gives up the page without deleting it; deleteLater lets handlers of that page
    // that are still running finish first.
    if (authScreen_) {
      stack_->removeWidget(authScreen_);
      authScreen_->deleteLater();
      authScreen_ = nullptr;
    }
  } else if (!authScreen_) {
    authScreen_ = makeAuthScreen(app_);
    stack_->addWidget(authScreen_);
    stack_->setCurrentWidget(authScreen_);
  }
}

}  // namespace skiv
