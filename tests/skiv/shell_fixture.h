/*
 * Gives a test a whole app whose requests go to a server it can reprogram while the app runs. The
 * constructor registers the default answers, then builds each object after those it takes by
 * reference. signIn() and signOut() go through the app's own auth client and spin the event loop
 * until its callback has run, so widgets react as they would for a user.
 */
#pragma once

// The app as main() builds it, against a scripted backend: window,
// navigator, backend client, cached values, daemon controller and root
// view. Sign-in answers for any e-mail whose password is the user's name.

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

#include "scripted_http.h"
#include "skiv/app/app_context.h"
#include "skiv/app/app_window.h"
#include "skiv/app/my_app.h"
#include "skiv/app/navigator.h"
#include "skiv/backend/backend_client.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/providers/providers.h"
#include "skiv/settings.h"
#include "test_env.h"

namespace skiv::testing {

inline QByteArray userSession(const QByteArray& user, const QByteArray& access) {
  return R"({"access_token":")" + access + R"(","token_type":"bearer","expires_in":3600,"refresh_token":"r-)" +
         access + R"(","user":{"id":")" + user + R"(","email":")" + user + R"(@example.test"}})";
}

// Where the app's backend and API server live when not the scripted one.
struct BackendTarget {
  QUrl url;
  QString anonKey;
};

struct ShellFixture {
  explicit ShellFixture(DaemonOptions daemon = {}, std::optional<BackendTarget> target = std::nullopt,
                        int profileRefreshMs = 10000) {
    server.route("POST", QStringLiteral("/auth/v1/token"), [this](const ScriptedRequest& r) {
      const QJsonObject body = QJsonDocument::fromJson(r.body).object();
      // A refresh is answered for alice whoever signed in, and leaves signIns as it was; tests
      // that refresh sign in as alice.
      if (body.contains(QStringLiteral("refresh_token"))) return ScriptedResponse{200, userSession("alice", "alice-2")};
      const QByteArray user = body.value(QStringLiteral("password")).toString().toUtf8();
      // The count spans users: alice first gets alice-1, then bob gets bob-2.
      return ScriptedResponse{200, userSession(user, user + "-" + QByteArray::number(++signIns))};
    });
    server.json(QStringLiteral("/rest/v1/public_domains"), "[]");
    server.json(QStringLiteral("/rest/v1/subscriptions"), R"([{"service_tier":"1"}])");
    server.json(QStringLiteral("/rest/v1/public_skiv_details"), "[]");
    server.json(QStringLiteral("/rest/v1/private_skiv_details"), "[]");
    const BackendTarget backendTarget = target.value_or(BackendTarget{server.url(), QStringLiteral("anon")});
    settings.backendUrl = backendTarget.url;
    settings.apiUrl = backendTarget.url;
    settings.profileRefreshMs = profileRefreshMs;
    // preferencesPath() also turns on QStandardPaths' test mode, so it runs before the app's
    // objects are built.
    preferences = std::make_unique<Preferences>(preferencesPath(dir));
    backend = std::make_unique<BackendClient>(BackendConfig{backendTarget.url, backendTarget.anonKey}, *preferences);
    providers = std::make_unique<Providers>(*backend, backendTarget.url);
    // The daemon may be sent to an API server of its own (a real one behind
    // a scripted backend).
    if (daemon.apiUrl.isEmpty()) daemon.apiUrl = backendTarget.url;
    // Nothing creates this file in the fresh directory, so without a program of its own a test
    // launches no daemon.
    if (daemon.program.isEmpty()) daemon.program = dir.filePath(QStringLiteral("no-daemon"));
    tolvar = std::make_unique<TolvarNotifier>(daemon, *preferences, backend->rest());
    window = new AppWindow;
    context = std::make_unique<AppContext>(AppContext{settings, *backend, *providers, *tolvar, window->navigator()});
    app = new MyApp(*context);
    window->navigator().setRoot(app);
  }
  // Runs before the members are destroyed, so the widgets go while the context and backend still
  // exist. If the window is already gone, the pointer is null and the delete does nothing.
  ~ShellFixture() { delete window; }

  // True only if the answer came within 10 seconds and was a success.
  bool signIn(const char* user) {
    bool done = false;
    bool ok = false;
    backend->auth().signInWithPassword(QLatin1String(user) + QStringLiteral("@example.test"), QLatin1String(user),
                                       window, [&](Result<SessionPtr> r) {
                                         done = true;
                                         ok = r.ok();
                                       });
    return QTest::qWaitFor([&done] { return done; }, 10000) && ok;
  }
  // True once an answer came, even a failed one.
  bool signOut() {
    bool done = false;
    backend->auth().signOut(window, [&done](Result<Done>) { done = true; });
    return QTest::qWaitFor([&done] { return done; }, 10000);
  }

  // Declared first, so destroyed last: the preferences' directory and the server outlive their
  // users.
  QTemporaryDir dir;
  ScriptedHttp server;
  Settings settings = Settings::defaults();
  int signIns = 0;
  std::unique_ptr<Preferences> preferences;
  std::unique_ptr<BackendClient> backend;
  std::unique_ptr<Providers> providers;
  std::unique_ptr<TolvarNotifier> tolvar;
  // Becomes null when the window is deleted elsewhere, which tests can wait for.
  QPointer<AppWindow> window;
  std::unique_ptr<AppContext> context;
  MyApp* app = nullptr;
};

}  // namespace skiv::testing
