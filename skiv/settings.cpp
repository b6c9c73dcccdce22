/*
 * Gathers the program's settings from three layers, each overriding the one before: built-in
 * defaults, an INI file and the command line. The key table supplies both the option names and the
 * INI keys, and applyValue() checks and stores a value from either source, so both follow the same
 * rules. loadSettings() stops at the first problem and reports it as text in the result. Help and
 * version texts travel in that same field, told apart by helpShown.
 */
#include "skiv/settings.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include "skiv/backend/preferences.h"
#include "tolvar/base/dev_stack.h"
#include "tolvar/base/program_info.h"

namespace skiv {

namespace {

// A fresh installation reaches the local development stack.
constexpr const char* kDevServer = tolvar::kDevStackUrl;
constexpr const char* kDevAnonKey = tolvar::kDevStackAnonKey;

struct Key {
  const char* name;     // option name and key in skiv.ini
  const char* help;
};

// A new entry is at once a command-line option and an INI key, but it also needs its branch in
// applyValue(): a name without one falls through to the final return and has no effect.
constexpr Key kKeys[] = {
    {"backend-url", "Backend project URL"},
    {"anon-key", "Backend project's anonymous API key"},
    {"api-url", "API server URL"},
    {"website-url", "Service website URL"},
    {"console-url", "Web console URL"},
    {"terms-url", "Terms of service URL"},
    {"plan-labels", "Four comma-separated plan labels, tier 0 first"},
    {"preferences", "Preferences file (holds the session)"},
    {"daemon-path", "The tolvar-daemon executable (default: beside skiv)"},
    {"daemon-port", "The daemon's IPC port on 127.0.0.1"},
};

// Returns an empty string on success, else a message that names the key. A rejected value leaves
// its field as it was, because each check comes before the assignment.
QString applyValue(Settings& s, const QString& key, const QString& value) {
  auto url = [&](QUrl& target) -> QString {
    const QUrl parsed(value, QUrl::StrictMode);
    // Scheme and host are both required: "example.org" has no scheme, and "localhost:3000" parses
    // as scheme "localhost" without a host, so both are refused.
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) {
      return QStringLiteral("%1: not an absolute URL: %2").arg(key, value);
    }
    target = parsed;
    return {};
  };
  if (key == QLatin1String("backend-url")) return url(s.backendUrl);
  if (key == QLatin1String("api-url")) return url(s.apiUrl);
  if (key == QLatin1String("website-url")) return url(s.websiteUrl);
  if (key == QLatin1String("console-url")) return url(s.consoleUrl);
  if (key == QLatin1String("terms-url")) return url(s.termsUrl);
  if (key == QLatin1String("anon-key")) {
    if (value.trimmed().isEmpty()) return QStringLiteral("anon-key: empty");
    s.anonKey = value.trimmed();
    return {};
  }
  if (key == QLatin1String("plan-labels")) {
    const QStringList labels = value.split(QLatin1Char(','));
    // Only the number of parts is checked. split() keeps empty parts, so "A,,C,D" passes with an
    // empty second label, while "A,B,C" fails with "got 3".
    if (labels.size() != 4) return QStringLiteral("plan-labels: four labels needed, got %1").arg(labels.size());
    for (int i = 0; i < 4; ++i) s.planLabels[i] = labels[i].trimmed();
    return {};
  }
  if (key == QLatin1String("daemon-path")) {
    // Taken as it is, even when empty; nothing here looks for the file.
    s.daemonPath = value;
    return {};
  }
  if (key == QLatin1String("daemon-port")) {
    bool ok = false;
    const uint port = value.toUInt(&ok);
    // The range is checked on the wide type, before the cast: 70000 would otherwise turn into port
    // 4464. Negative numbers already fail in toUInt().
    if (!ok || port == 0 || port > 65535) return QStringLiteral("daemon-port: not a port: %1").arg(value);
    s.daemonPort = static_cast<quint16>(port);
    return {};
  }
  if (key == QLatin1String("preferences")) {
    if (value.isEmpty()) return QStringLiteral("preferences: empty path");
    s.preferencesPath = value;
    return {};
  }
  return {};
}

}  // namespace

// Sets neither daemonPath nor daemonPort; these keep what Settings itself initialises them to.
Settings Settings::defaults() {
  Settings s;
  s.backendUrl = QUrl(QLatin1String(kDevServer));
  s.anonKey = QLatin1String(kDevAnonKey);
  s.apiUrl = QUrl(QLatin1String(kDevServer));
  s.websiteUrl = QUrl(QLatin1String(kDevServer) + QLatin1String(tolvar::kDevStackHelpPath));
  s.consoleUrl = QUrl(QLatin1String(kDevServer) + QLatin1String(tolvar::kDevStackConsolePath));
  s.termsUrl = QUrl(QLatin1String(kDevServer) + QLatin1String(tolvar::kDevStackTermsPath));
  s.planLabels = {QStringLiteral("Free"), QStringLiteral("Basic"), QStringLiteral("Pro"),
                  QStringLiteral("Enterprise")};
  s.preferencesPath = Preferences::defaultPath();
  return s;
}

// Callers have to look at error and helpShown before using the settings: after an early return
// these may hold the defaults or only part of the configured values.
SettingsLoad loadSettings(const QStringList& arguments) {
  SettingsLoad load;
  load.settings = Settings::defaults();

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Tolvar desktop client"));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Print the version and quit"));
  parser.addOption(version);
  const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("Configuration file (INI)"),
                                  QStringLiteral("file"));
  parser.addOption(config);
  const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                      QStringLiteral("Save the window as PNG once the data has loaded, then quit"),
                                      QStringLiteral("file"));
  parser.addOption(screenshot);
  const QCommandLineOption hidden(QStringLiteral("hidden"),
                                  QStringLiteral("Start in the tray without showing the window"));
  parser.addOption(hidden);
  const QCommandLineOption windowSize(QStringLiteral("window-size"),
                                      QStringLiteral("Open the window at this size (pictures, benchmarks)"),
                                      QStringLiteral("WxH"));
  parser.addOption(windowSize);
  for (const Key& key : kKeys) {
    parser.addOption(QCommandLineOption(QLatin1String(key.name), QLatin1String(key.help), QStringLiteral("value")));
  }
  // parse() reports a bad option through its return value, where process() would print a message
  // and end the program itself.
  if (!parser.parse(arguments)) {
    load.error = parser.errorText();
    return load;
  }
  // Answered before any display is opened, so that they work anywhere.
  // --help-all would list Qt's own options, which this program passes on
  // to Qt unread: the same text as --help serves.
  if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
    load.helpShown = true;
    // Without an application object Qt cannot know the program's name.
    QString text = parser.helpText();
    // The first argument is the program's path, of which only the file name is shown:
    // "/usr/bin/skiv" becomes "skiv".
    const QString name = arguments.isEmpty() ? QStringLiteral("skiv") : QFileInfo(arguments.first()).fileName();
    text.replace(QStringLiteral("<executable_name>"), name);
    load.error = text.trimmed();
    return load;
  }
  if (parser.isSet(version)) {
    load.helpShown = true;
    // The length is passed explicitly, so the version text need not end in a null character.
    load.error = QStringLiteral("skiv ") + QString::fromLatin1(tolvar::kVersion.data(), qsizetype(tolvar::kVersion.size()));
    return load;
  }

  load.screenshotPath = parser.value(screenshot);
  load.startHidden = parser.isSet(hidden);
  if (parser.isSet(windowSize)) {
    const QStringList parts = parser.value(windowSize).split(QLatin1Char('x'));
    bool wide = false;
    bool high = false;
    const int w = parts.size() == 2 ? parts[0].toInt(&wide) : 0;
    const int h = parts.size() == 2 ? parts[1].toInt(&high) : 0;
    // "1280x720" splits into two numbers. "1280x" fails the conversion, and "1x2x3" or "1280X720"
    // does not give two parts, which leaves both flags false. Each side must lie between 1 and
    // 16384.
    if (!wide || !high || w < 1 || h < 1 || w > 16384 || h > 16384) {
      load.error = QStringLiteral("window-size: not WIDTHxHEIGHT: %1").arg(parser.value(windowSize));
      return load;
    }
    load.windowSize = QSize(w, h);
  }
  QString path = parser.value(config);
  if (path.isEmpty()) {
    const QString dflt =
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/skiv.ini");
    // A missing default file is normal and leaves the path empty, so the file step is skipped. A
    // file named with --config must exist, or loading fails.
    if (QFileInfo::exists(dflt)) path = dflt;
  } else if (!QFileInfo::exists(path)) {
    load.error = QStringLiteral("configuration file %1 does not exist").arg(path);
    return load;
  }
  if (!path.isEmpty()) {
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
      load.error = QStringLiteral("configuration file %1 is unreadable").arg(path);
      return load;
    }
    load.configPath = path;
    for (const Key& key : kKeys) {
      // Looks up the known names only, so other entries in the file are ignored without a message.
      const QVariant value = file.value(QLatin1String(key.name));
      // An absent key yields an invalid variant, and the default stays. A key present with an
      // empty value does reach applyValue().
      if (!value.isValid()) continue;
      // QSettings splits unquoted commas into a list; the plan labels want them back.
      const QString text = value.userType() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                                      : value.toString();
      if (QString e = applyValue(load.settings, QLatin1String(key.name), text); !e.isEmpty()) {
        // The path goes in front so that the message tells a bad line in the file from a bad
        // option, which is reported without one.
        load.error = path + QStringLiteral(": ") + e;
        return load;
      }
    }
  }
  // Runs after the file, so that an option wins over the same key there. File values have been
  // checked by then: a bad one fails the load even if an option would replace it.
  for (const Key& key : kKeys) {
    // Without this test, value() would return an empty string for an option not given, and that
    // would be applied over the earlier layers.
    if (!parser.isSet(QLatin1String(key.name))) continue;
    if (QString e = applyValue(load.settings, QLatin1String(key.name), parser.value(QLatin1String(key.name)));
        !e.isEmpty()) {
      load.error = e;
      return load;
    }
  }
  return load;
}

}  // namespace skiv
