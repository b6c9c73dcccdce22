#pragma once

// Every setting of the GUI in one place. Defaults point at the local
// development stack (scripts/devstack); a user's configuration file and then
// the command line override them. The anonymous key is public by design
// (it is sent with every request); no other secret belongs here.

#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>

namespace skiv {

struct Settings {
  QUrl backendUrl;      // the backend project: /auth/v1 and /rest/v1 below it
  QString anonKey;      // the project's anonymous API key
  QUrl apiUrl;          // the operator's API server (Ordell); also sent to the daemon
  QUrl websiteUrl;
  QUrl consoleUrl;
  QUrl termsUrl;
  std::array<QString, 4> planLabels;  // service tiers 0..3
  QString preferencesPath;            // the key-value store holding the session
  QString daemonPath;                 // the daemon executable; empty: tolvar-daemon beside skiv
  quint16 daemonPort = 3000;          // the daemon's IPC port on 127.0.0.1
  int profileRefreshMs = 10000;       // the MP balance reloads this often (no option; tests shorten it)

  static Settings defaults();
};

struct SettingsLoad {
  Settings settings;
  QString configPath;  // the file that was read, empty if none
  QString error;       // set when the configuration or the options are unusable
  bool helpShown = false;
  QString screenshotPath;  // --screenshot FILE: save a picture of the window once loaded
  bool startHidden = false;  // --hidden: start in the tray, as an autostart entry would
  QSize windowSize;          // --window-size WxH: for pictures and benchmarks; else the default or the kept one
};

// Defaults, then the configuration file (--config FILE, else skiv.ini in the
// user's configuration folder, when present), then the options:
//   --backend-url URL --anon-key KEY --api-url URL --website-url URL
//   --console-url URL --terms-url URL --plan-labels A,B,C,D --preferences FILE
//   --daemon-path FILE --daemon-port N
// and, for demonstrations, --screenshot FILE.
// `arguments` includes the program name, as QCoreApplication gives it.
SettingsLoad loadSettings(const QStringList& arguments);

}  // namespace skiv
