#pragma once

// The screens, as the shell and the app bar build them. Each returns a new
// widget; the main screens come wrapped in their AuthGuard.

class QWidget;

namespace skiv {

struct AppContext;

QWidget* makeAuthScreen(AppContext& app);
QWidget* makeHomeScreen(AppContext& app);
QWidget* makeDaemonScreen(AppContext& app);

}  // namespace skiv
