// The daemon's log and its start and stop, pushed over the current screen
// by the app bar. The full daemon screen grows from here.

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/navigator.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/glass_card.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/screens/screens.h"

namespace skiv {

QWidget* makeDaemonScreen(AppContext& app) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("daemonScreen"));
  auto* layout = new QVBoxLayout(content);
  auto* buttons = new QHBoxLayout;
  auto* back = new QPushButton(QStringLiteral("Back"));
  auto* start = new QPushButton(QStringLiteral("Start"));
  auto* stop = new QPushButton(QStringLiteral("Stop"));
  auto* clear = new QPushButton(QStringLiteral("Clear"));
  for (QPushButton* b : {back, start, stop, clear}) buttons->addWidget(b);
  buttons->addStretch();
  layout->addLayout(buttons);
  auto* log = new QPlainTextEdit;
  log->setObjectName(QStringLiteral("daemonLog"));
  log->setReadOnly(true);
  layout->addWidget(new GlassCard(log), 1);

  auto show = [&app, log, start, stop] {
    const TolvarState& s = app.tolvar.state();
    log->setPlainText(s.logs.join(QString()));
    start->setEnabled(!s.isRunning);
    stop->setEnabled(s.isRunning);
  };
  QObject::connect(&app.tolvar, &TolvarNotifier::changed, content, show);
  QObject::connect(back, &QPushButton::clicked, content, [&app] { app.navigator.pop(); });
  QObject::connect(start, &QPushButton::clicked, content, [&app] { app.tolvar.startDaemon(); });
  QObject::connect(stop, &QPushButton::clicked, content, [&app] { app.tolvar.stopDaemon(); });
  QObject::connect(clear, &QPushButton::clicked, content, [&app] { app.tolvar.clearLogs(); });
  show();
  return new AuthGuard(app, content);
}

}  // namespace skiv
