#include "skiv/app/app_context.h"
#include "skiv/app/navigator.h"
#include "skiv/screens/screens.h"

namespace skiv {

void openHomeScreen(AppContext& app, QWidget* from, HomeRoute route) {
  Navigator& navigator = app.navigator;
  QWidget* root = navigator.depth() > 0 ? navigator.widget(0) : nullptr;
  // A form in the root's own authentication screen: the root turns into the
  // home screen with the sign-in, and a second home on top would only
  // double its timers and reloads.
  if (navigator.depth() <= 1 || (root && root->isAncestorOf(from))) return;
  if (route == HomeRoute::replaceTop) navigator.pop();
  navigator.push(makeHomeScreen(app));
}

}  // namespace skiv
