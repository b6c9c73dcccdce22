/*
 * Turns the daemon's state into what the tray shows, and clicks into calls on the window and the
 * notifier. Each change the notifier signals runs follow(), which reads the whole state afresh;
 * the click handlers read it again too, instead of relying on the text on show. tray_ also tells
 * whether there is a tray at all: it stays null without a system tray and is null again after
 * exit(), so code that can run late tests it first.
 */
#include "skiv/app/tray_wrapper.h"

#include <QAction>
#include <QCoreApplication>
#include <QSignalBlocker>
#include <QMenu>
#include <QSystemTrayIcon>

#include "skiv/app/app_icon.h"
#include "skiv/app/app_window.h"
#include "skiv/autostart.h"
#include "skiv/backend/log.h"
#include "skiv/components/dialog.h"
#include "skiv/daemon/tolvar_notifier.h"

namespace skiv {

namespace {

// A tunnel the daemon runs counts as a connection whether or not the
// backend has confirmed it: the tray must never call it "Not connected".
bool tunnelUp(const TolvarState& s) { return s.isConnected || s.tunnelUp; }

// Connected with domain "a" and tunnelDomain "b" gives "a"; with just the tunnel up it gives "b".
QString shownDomain(const TolvarState& s) {
  if (s.isConnected && s.domain) return *s.domain;
  return s.tunnelDomain.value_or(QStringLiteral("Unknown"));
}

}  // namespace

TrayWrapper::TrayWrapper(AppWindow& window, TolvarNotifier& tolvar, QObject* parent)
    : QObject(parent), window_(&window), tolvar_(tolvar) {
  // Without a tray the window's own close is the way out.
  connect(&window, &AppWindow::closing, this, &TrayWrapper::exit);
}

// Neither object has a QObject parent, and setContextMenu() does not take the menu over, so both
// are deleted here. After exit() tray_ is null, and deleting null does nothing.
TrayWrapper::~TrayWrapper() {
  delete tray_;
  delete menu_;
}

void TrayWrapper::setUp() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(appIcon());
    menu_ = new QMenu;
    QAction* show = menu_->addAction(QStringLiteral("Show"));
    show->setObjectName(QStringLiteral("show"));
    connection_ = menu_->addAction(QStringLiteral("Connect"));
    connection_->setObjectName(QStringLiteral("connection"));
    menu_->addSeparator();
    QAction* atLogin = menu_->addAction(QStringLiteral("Start at login"));
    atLogin->setObjectName(QStringLiteral("startAtLogin"));
    atLogin->setCheckable(true);
    // Set before toggled is connected, so showing the present state does not write or remove the
    // entry.
    atLogin->setChecked(startsAtLogin());
    connect(atLogin, &QAction::toggled, this, [atLogin](bool on) {
      const Result<Done> set = setStartAtLogin(on, QCoreApplication::applicationFilePath());
      if (set) return;
      qCWarning(lcShell).noquote() << "Start at login:" << set.failure().text();
      // Falling back to the real state would otherwise emit toggled again and call
      // setStartAtLogin() with the opposite value.
      const QSignalBlocker quiet(atLogin);
      atLogin->setChecked(startsAtLogin());
    });
    QAction* quit = menu_->addAction(QStringLiteral("Exit"));
    quit->setObjectName(QStringLiteral("exit"));
    connect(show, &QAction::triggered, this, &TrayWrapper::showWindow);
    connect(connection_, &QAction::triggered, this, &TrayWrapper::toggleConnection);
    connect(quit, &QAction::triggered, this, &TrayWrapper::requestExit);
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // A click on the icon of a window in view changes nothing; a hidden or
      // minimised one comes back. The menu is the platform's business.
      if (reason != QSystemTrayIcon::Trigger || !window_) return;
      if (!window_->isVisible() || window_->isMinimized()) showWindow();
    });
    connect(&tolvar_, &TolvarNotifier::changed, this, &TrayWrapper::follow);
    follow();
    tray_->show();
    if (window_) window_->setCloseToTray(true);
  } else {
    qCWarning(lcShell) << "No system tray: closing the window ends the program";
    if (window_) window_->setCloseToTray(false);
  }
  tolvar_.startDaemon([this] { emit daemonStartFinished(); });
}

void TrayWrapper::follow() {
  if (!tray_) return;
  const TolvarState& s = tolvar_.state();
  const bool up = tunnelUp(s);
  QString state;
  if (s.isConnected) {
    state = QStringLiteral("Connected to %1").arg(shownDomain(s));
  } else if (s.tunnelUp) {
    state = QStringLiteral("Tunnel up to %1, not confirmed").arg(shownDomain(s));
  } else if (s.isBusy && s.connecting) {
    state = QStringLiteral("Connecting to %1\u2026").arg(shownDomain(s));
  } else {
    state = QStringLiteral("Not connected");
  }
  const QString tip = QStringLiteral("Tolvar Skiv: ") + state;
  if (tray_->toolTip() != tip) tray_->setToolTip(tip);
  // Only when it changes: a new icon makes the tray redraw it.
  if (shownConnected_ != int(up)) {
    shownConnected_ = int(up);
    tray_->setIcon(up ? connectedAppIcon() : appIcon());
  }
  if (up) {
    connection_->setText(QStringLiteral("Disconnect from %1").arg(shownDomain(s)));
    // A tunnel still being connected (busy and connecting) can be cut off; while busy with
    // anything else the item is grey.
    connection_->setEnabled(s.isRunning && (!s.isBusy || s.connecting));
  } else if (s.tunnelDomain) {
    connection_->setText(QStringLiteral("Connect to %1").arg(*s.tunnelDomain));
    // connectTo_ is read here, but setConnectTo() does not call follow(): a function set after
    // setUp() shows at the next change.
    connection_->setEnabled(s.isRunning && !s.isBusy && connectTo_);
  } else {
    // Nothing connected since the program started: the home screen chooses.
    connection_->setText(QStringLiteral("Connect"));
    connection_->setEnabled(false);
  }
}

void TrayWrapper::toggleConnection() {
  const TolvarState& s = tolvar_.state();
  if (tunnelUp(s)) {
    tolvar_.disconnect(this, [this](Result<Done> result) {
      // The answer can come after exit() has deleted the tray, so tray_ is tested on arrival.
      if (!result && tray_) {
        tray_->showMessage(QStringLiteral("Failed to disconnect from domain"), result.failure().text(),
                           QSystemTrayIcon::Warning);
      }
    });
  } else if (s.tunnelDomain && connectTo_) {
    connectTo_(*s.tunnelDomain, s.tunnelRegion.value_or(QString()), s.isPublic.value_or(false));
  }
}

void TrayWrapper::showWindow() {
  if (!window_) return;
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void TrayWrapper::requestExit() {
  const TolvarState& s = tolvar_.state();
  if (!tunnelUp(s) || !window_) {
    exit();
    return;
  }
  showWindow();
  MessageDialog* ask = DialogManager::showDialog(
      window_,
      QStringLiteral("This machine is connected to %1. Exiting closes the tunnel: the machine leaves the domain.")
          .arg(shownDomain(s)),
      DialogType::warning);
  if (!ask) {
    exit();
    return;
  }
  ask->addChoice(QStringLiteral("Exit"), QStringLiteral("Cancel"), [this] { exit(); });
}

void TrayWrapper::exit() {
  // The menu, the window's closing signal and outside callers all lead here; the flag lets the
  // daemon stop and exited() happen once.
  if (exiting_) return;
  exiting_ = true;
  // menu_ is left to the destructor, since its own Exit item may be the caller. follow() returns
  // early once tray_ is null, so it does not touch the cleared connection_.
  delete tray_;
  tray_ = nullptr;
  connection_ = nullptr;
  if (window_) {
    window_->setCloseToTray(false);
    window_->hide();
    // Deleted later from the event loop, as this may be running inside the window's own closing
    // signal.
    window_->deleteLater();
  }
  // Ends the child without an IPC stop; a connected tunnel goes with it.
  tolvar_.stopDaemon();
  emit exited();
}

}  // namespace skiv
