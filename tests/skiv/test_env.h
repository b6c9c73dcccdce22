#pragma once

// Shared by the GUI tests: a temporary settings location per test binary and
// a capture of the diagnostic log.

#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include "skiv/backend/preferences.h"

namespace skiv::testing {

// QStandardPaths' test mode keeps tests away from the user's own files;
// preferences live in `dir`.
inline QString preferencesPath(const QTemporaryDir& dir, const QString& name = QStringLiteral("prefs.json")) {
  QStandardPaths::setTestModeEnabled(true);
  return dir.filePath(name);
}

// Collects messages of the "skiv." categories while alive.
class LogCapture {
 public:
  LogCapture() {
    instance() = this;
    previous_ = qInstallMessageHandler(&LogCapture::handle);
  }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    instance() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const QStringList& lines() const { return lines_; }
  bool contains(const QString& text) const {
    for (const QString& line : lines_) {
      if (line.contains(text)) return true;
    }
    return false;
  }

 private:
  static LogCapture*& instance() {
    static LogCapture* current = nullptr;
    return current;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (LogCapture* self = instance(); self && context.category &&
                                       QLatin1String(context.category).startsWith(QLatin1String("skiv."))) {
      self->lines_.append(message);
    }
    if (instance() && instance()->previous_) instance()->previous_(type, context, message);
  }

  QtMessageHandler previous_ = nullptr;
  QStringList lines_;
};

}  // namespace skiv::testing
