// skiv: the Tolvar desktop client. Start-up runs in this order: options,
// the window layer, the window (its close button hides it), the backend
// client with the stored session restored, then the root view; the tray and
// the daemon start on the first turn of the event loop.

#include <QApplication>
#include <QJsonValue>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <cstdio>

#include "skiv/app/app_context.h"
#include "skiv/app/app_window.h"
#include "skiv/app/my_app.h"
#include "skiv/app/navigator.h"
#include "skiv/app/single_instance.h"
#include "skiv/app/termination.h"
#include "skiv/app/theme.h"
#include "skiv/app/tray_wrapper.h"
#include "skiv/backend/backend_client.h"
#include "skiv/backend/preferences.h"
#include "skiv/components/dialog.h"
#include "skiv/components/domain_connect.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/providers/providers.h"
#include "skiv/settings.h"

int main(int argc, char* argv[]) {
  QApplication::setApplicationName(QStringLiteral("skiv"));
  QApplication::setOrganizationName(QStringLiteral("tolvar"));
  // Options first, so that --help and mistakes are answered without a display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const skiv::SettingsLoad load = skiv::loadSettings(arguments);
  if (!load.error.isEmpty()) {
    std::fputs(qPrintable(load.error + QLatin1Char('\n')), load.helpShown ? stdout : stderr);
    return load.helpShown ? 0 : 2;
  }
  QApplication app(argc, argv);
  // The program ends from the tray's "Exit" only (or the window's close
  // when there is no tray), never because its window was hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  skiv::Theme::apply(app, skiv::Theme::current());
  const skiv::Settings& settings = load.settings;

  // A second start brings the first one's window forward and ends: one
  // session, one tray icon, one daemon per user and preferences file.
  skiv::SingleInstance instance(settings.preferencesPath + QLatin1Char('|') + QString::number(settings.daemonPort));
  if (!instance.claim()) {
    std::fputs("skiv is already running: its window was brought forward\n", stdout);
    return 0;
  }

  QPointer<skiv::AppWindow> window = new skiv::AppWindow;

  skiv::Preferences preferences(settings.preferencesPath);
  // Where the user left the window last time; restoreGeometry keeps it on
  // a screen that exists now.
  const QString geometryKey = QStringLiteral("windowGeometry");
  if (const QJsonValue kept = preferences.value(geometryKey); kept.isString()) {
    window->restoreGeometry(QByteArray::fromBase64(kept.toString().toLatin1()));
  }
  if (load.windowSize.isValid()) window->resize(load.windowSize);
  QObject::connect(window, &skiv::AppWindow::hidden, window, [window, &preferences, geometryKey] {
    preferences.setValue(geometryKey, QString::fromLatin1(window->saveGeometry().toBase64()));
  });
  skiv::BackendClient backend({settings.backendUrl, settings.anonKey}, preferences);
  // Before the first screen, so that it opens on the right side of sign-in.
  backend.auth().restoreSession();

  skiv::Providers providers(backend, settings.apiUrl);
  skiv::DaemonOptions daemonOptions = skiv::DaemonOptions::forPort(settings.daemonPort);
  daemonOptions.program = settings.daemonPath;
  daemonOptions.apiUrl = settings.apiUrl;
  skiv::TolvarNotifier tolvar(daemonOptions, preferences, backend.rest());

  skiv::AppContext context{settings, backend, providers, tolvar, window->navigator()};
  window->navigator().setRoot(new skiv::MyApp(context));
  if (!load.startHidden) window->show();

  skiv::TrayWrapper tray(*window, tolvar);
  QObject::connect(&instance, &skiv::SingleInstance::showRequested, &tray, &skiv::TrayWrapper::showWindow);
  // The tray's "Connect to" takes the road of a domain card's Connect.
  tray.setConnectTo([&context, window](const QString& name, const QString& region, bool isPublic) {
    skiv::connectToDomain(context, name, region, isPublic, window, [&context, window, isPublic](skiv::Result<skiv::Done> result) {
      if (!result && window) {
        window->showNormal();
        window->raise();
        skiv::DialogManager::showDialog(window, QStringLiteral("Failed to connect to domain: ") + result.failure().text(),
                                        skiv::DialogType::error);
      }
      context.providers.skivProvider(isPublic).invalidate();
      context.providers.portalProvider(isPublic).invalidate();
    });
  });
  QObject::connect(&tray, &skiv::TrayWrapper::exited, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  skiv::watchTerminationRequests(&tray, [&tray] { tray.exit(); });
  QTimer::singleShot(0, &tray, &skiv::TrayWrapper::setUp);

  if (!load.screenshotPath.isEmpty()) {
    // For documentation: one picture of the window once the rain has run
    // for a while and the data is in.
    QTimer::singleShot(4000, window, [window, &load] {
      const bool saved = window->grab().save(load.screenshotPath, "PNG");
      std::fputs(saved ? "screenshot saved\n" : "screenshot failed\n", stderr);
      QApplication::exit(saved ? 0 : 1);
    });
  }
  const int code = QApplication::exec();
  delete window;
  // "Exit" asked the daemon to end; make sure it has before we go.
  tolvar.waitForExit(std::chrono::seconds(3));
  return code;
}
