/*
 * Builds the daemon page and keeps it in step with the TolvarNotifier. The start, stop and clear
 * buttons only call the notifier and touch no widget themselves; its changed signal runs follow,
 * which rewrites the header from the state and passes the log on to the model. The model's row
 * signals in turn decide whether the view scrolls to its end. Copying reads the notifier's log
 * directly, not the view.
 */
#include "skiv/screens/daemon_screen.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/navigator.h"
#include "skiv/app/theme.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/card_parts.h"
#include "skiv/components/custom_appbar.h"
#include "skiv/components/floating_back_button.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/icons.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/screens/daemon_log_delegate.h"
#include "skiv/screens/daemon_log_model.h"
#include "skiv/screens/screens.h"

namespace skiv {

namespace {


// The name becomes the object name by which the button can be found. One arg call fills both %1
// places, so text and border share the colour.
QPushButton* headerButton(const char* name, const QIcon& icon, const QString& label, const QColor& color) {
  auto* button = new QPushButton(icon, label);
  button->setObjectName(QLatin1String(name));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; border-radius: 16px;"
                                       " padding: 6px 16px; background: transparent; }")
                            .arg(color.name()));
  return button;
}

}  // namespace

DaemonScreen::DaemonScreen(AppContext& app, QWidget* parent)
    : QWidget(parent), app_(app), dot_(new QWidget), title_(new QLabel), where_(new QLabel), log_(new QListView),
      model_(new DaemonLogModel(this)) {
  const Theme& theme = Theme::current();
  setObjectName(QStringLiteral("daemonScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CustomAppBar(app));

  // The body and header layouts start without a parent. Their widgets become children of this
  // screen once the addLayout calls below join the layouts to its own.
  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 12, 16, 16);
  auto* header = new QHBoxLayout;
  dot_->setObjectName(QStringLiteral("runningDot"));
  dot_->setFixedSize(12, 12);
  header->addWidget(dot_);
  title_->setObjectName(QStringLiteral("daemonTitle"));
  title_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
  header->addWidget(title_);
  header->addStretch();
  start_ = headerButton("startButton", playIcon(theme.primary), QStringLiteral("Start"), theme.primary);
  stop_ = headerButton("stopButton", stopIcon(theme.error), QStringLiteral("Stop"), theme.error);
  header->addWidget(start_);
  header->addWidget(stop_);
  QToolButton* clear = iconButton("clearLogsButton", clearAllIcon(theme.onSurface), QStringLiteral("Clear Logs"));
  QToolButton* copy = iconButton("copyLogsButton", codeIcon(theme.onSurface), QStringLiteral("Copy Logs"));
  header->addWidget(clear);
  header->addWidget(copy);
  body->addLayout(header);
  where_->setObjectName(QStringLiteral("daemonWhere"));
  where_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme.onSurface.name()));
  where_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body->addWidget(where_);

  log_->setObjectName(QStringLiteral("daemonLog"));
  log_->setModel(model_);
  log_->setWordWrap(true);
  // Wrapped entries differ in height, so each needs its own size hint; uniform sizes would apply
  // one entry's height to them all.
  log_->setUniformItemSizes(false);
  log_->setSpacing(2);  // on both sides of an entry: a gap of 4 between two
  log_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Scroll values are in pixels in this mode, which the test for the end of the log below relies
  // on.
  log_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  log_->setFrameShape(QFrame::NoFrame);
  log_->setStyleSheet(QStringLiteral("QListView { background: transparent; color: %1; }").arg(theme.onSurface.name()));
  log_->viewport()->setAutoFillBackground(false);
  // A view does not take ownership of its delegate, so the view is passed as the parent to have it
  // deleted along with it.
  log_->setItemDelegate(new DaemonLogDelegate(log_));
  body->addWidget(new GlassCard(log_, 8), 1);
  // The floating back button sits below the log, clear of its scroll bar.
  body->addSpacing(FloatingBackButton::kSize);
  layout->addLayout(body, 1);
  // The log follows its end as lines arrive, unless the user has scrolled
  // up to read: then it stays where it is.
  connect(model_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
    // Measured before the rows go in, because the maximum grows with them and the old end would no
    // longer look like one. The slack is 4 pixels: with a maximum of 500, a value of 496 still
    // counts as the end and 495 does not.
    QScrollBar* bar = log_->verticalScrollBar();
    atEnd_ = bar->value() >= bar->maximum() - 4;
  });
  connect(model_, &QAbstractItemModel::rowsInserted, this, [this] {
    // The view connected to this signal in setModel, earlier than this slot, so it has already
    // taken note of the new rows when it is told to scroll.
    if (atEnd_) log_->scrollToBottom();
  });

  auto* back = new FloatingBackButton(this);
  // The lambdas here hold a reference to the AppContext, which must therefore outlive the screen.
  connect(back, &QToolButton::clicked, this, [&app] { app.navigator.pop(); });
  // None of these waits or is ever disabled: the controller's state is
  // what the header shows.
  connect(start_, &QPushButton::clicked, this, [&app] { app.tolvar.startDaemon(); });
  connect(stop_, &QPushButton::clicked, this, [&app] { app.tolvar.stopDaemon(); });
  connect(clear, &QToolButton::clicked, this, [&app] { app.tolvar.clearLogs(); });
  connect(copy, &QToolButton::clicked, this, &DaemonScreen::copyLogs);
  connect(&app_.tolvar, &TolvarNotifier::changed, this, &DaemonScreen::follow);
  // Has to come after the widgets are built, since follow uses start_ and stop_, which are set in
  // the body and not in the initialiser list. It also shows the present state without waiting for
  // a first signal.
  follow();
}

void DaemonScreen::follow() {
  const TolvarState& s = app_.tolvar.state();
  // The radius is half of the fixed size of 12, which makes the square a round dot.
  dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 6px;").arg((s.isRunning ? kStateGreen : kStateRed).name()));
  title_->setText(s.isRunning ? QStringLiteral("Daemon Running") : QStringLiteral("Daemon Stopped"));
  where_->setText(s.daemonWhere);
  // Hidden when empty, so that the layout leaves no blank line between header and log.
  where_->setVisible(!s.daemonWhere.isEmpty());
  // Start and Stop are never both shown, and a running service shows neither.
  start_->setVisible(!s.isRunning);
  // The service is the system's to stop (systemctl), not this app's.
  stop_->setVisible(s.isRunning && !s.isService);
  // Runs on every change, also when the log is the same; the model then inserts and removes
  // nothing. If the times do not match the entries in number, the model drops them and the time
  // column stays empty.
  model_->follow(s.logs, app_.tolvar.logTimes());
}

// Uses the entries as the state holds them, so carriage returns and trailing line feeds that the
// model strips for display are copied too. The selection in the view plays no part.
void DaemonScreen::copyLogs() { QGuiApplication::clipboard()->setText(app_.tolvar.state().logs.join(QLatin1Char('\n'))); }

QString DaemonScreen::title() const { return title_->text(); }

QWidget* makeDaemonScreen(AppContext& app) { return new AuthGuard(app, new DaemonScreen(app)); }

}  // namespace skiv
