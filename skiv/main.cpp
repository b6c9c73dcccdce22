// skiv: the Tolvar desktop client. For now it restores the backend session
// and shows a plain status window; the tray, the daemon and the screens
// join later.

#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "skiv/backend/backend_client.h"
#include "skiv/backend/preferences.h"
#include "skiv/main_window.h"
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
  const skiv::Settings& settings = load.settings;

  skiv::Preferences preferences(settings.preferencesPath);
  skiv::BackendClient backend({settings.backendUrl, settings.anonKey}, preferences);
  // Before the first screen, so that it opens on the right side of sign-in.
  backend.auth().restoreSession();

  skiv::Providers providers(backend, settings.apiUrl);
  skiv::MainWindow window(backend, providers);
  window.show();
  if (!load.screenshotPath.isEmpty()) {
    // For documentation: one picture of the window once the list is in.
    auto capture = [&window, &load] {
      const bool saved = window.grab().save(load.screenshotPath, "PNG");
      std::fputs(saved ? "screenshot saved\n" : "screenshot failed\n", stderr);
      QApplication::exit(saved ? 0 : 1);
    };
    auto& domains = providers.domainProvider(true);
    QObject::connect(&domains, &skiv::CachedValueBase::changed, &window, [&domains, capture] {
      if (!domains.state().isLoading()) QTimer::singleShot(0, capture);
    });
    QTimer::singleShot(30000, &window, capture);
  }
  return QApplication::exec();
}
