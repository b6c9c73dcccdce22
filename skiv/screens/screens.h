#pragma once

// The screens, as the shell and the app bar build them. Each returns a new
// widget; the main screens come wrapped in their AuthGuard.

class QWidget;

namespace skiv {

struct AppContext;

QWidget* makeAuthScreen(AppContext& app);
QWidget* makeHomeScreen(AppContext& app);
QWidget* makeDaemonScreen(AppContext& app);
QWidget* makeNetworkScreen(AppContext& app);
QWidget* makePortalScreen(AppContext& app, bool isPublic);

enum class HomeRoute { replaceTop, push };

// After a sign-in from a form of `from`: the home screen, either in place
// of the topmost screen or on top of it. The root already follows the
// sign-in by itself, so a form there needs nothing more.
void openHomeScreen(AppContext& app, QWidget* from, HomeRoute route);

}  // namespace skiv
