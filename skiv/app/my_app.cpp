/*
 * Shows one child screen at a time and swaps it whenever the user notifier reports a sign-in
 * change; the constructor builds the first one itself rather than waiting for a signal.
 */
#include "skiv/app/my_app.h"

#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/providers/providers.h"
#include "skiv/screens/screens.h"

namespace skiv {

MyApp::MyApp(AppContext& app, QWidget* parent) : QWidget(parent), app_(app), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  connect(&app_.providers.userProvider(), &UserNotifier::signedInChanged, this, &MyApp::rebuild);
  rebuild();
}

void MyApp::rebuild() {
  if (home_) {
    layout_->removeWidget(home_);
    home_->hide();
    // Deferred, because the signal may have started in a handler of this very screen.
    home_->deleteLater();
  }
  const bool signedIn = app_.providers.userProvider().state().session != nullptr;
  home_ = signedIn ? makeHomeScreen(app_) : makeAuthScreen(app_);
  layout_->addWidget(home_);
}

}  // namespace skiv
