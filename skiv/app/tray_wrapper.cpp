#include "skiv/app/tray_wrapper.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include "skiv/app/app_icon.h"
#include "skiv/app/app_window.h"
#include "skiv/backend/log.h"
#include "skiv/daemon/tolvar_notifier.h"

namespace skiv {

TrayWrapper::TrayWrapper(AppWindow& window, TolvarNotifier& tolvar, QObject* parent)
    : QObject(parent), window_(&window), tolvar_(tolvar) {
  // Without a tray the window's own close is the way out.
  connect(&window, &AppWindow::closing, this, &TrayWrapper::exit);
}

TrayWrapper::~TrayWrapper() {
  delete tray_;
  delete menu_;
}

void TrayWrapper::setUp() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(appIcon());
    tray_->setToolTip(QStringLiteral("Tolvar Skiv"));
    menu_ = new QMenu;
    QAction* show = menu_->addAction(QStringLiteral("Show"));
    show->setObjectName(QStringLiteral("show"));
    QAction* quit = menu_->addAction(QStringLiteral("Exit"));
    quit->setObjectName(QStringLiteral("exit"));
    connect(show, &QAction::triggered, this, &TrayWrapper::showWindow);
    connect(quit, &QAction::triggered, this, &TrayWrapper::exit);
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // A click on a visible window's icon changes nothing; the menu is the
      // platform's business.
      if (reason == QSystemTrayIcon::Trigger && window_ && !window_->isVisible()) showWindow();
    });
    tray_->show();
    if (window_) window_->setCloseToTray(true);
  } else {
    qCWarning(lcShell) << "No system tray: closing the window ends the program";
    if (window_) window_->setCloseToTray(false);
  }
  tolvar_.startDaemon([this] { emit daemonStartFinished(); });
}

void TrayWrapper::showWindow() {
  if (!window_) return;
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void TrayWrapper::exit() {
  if (exiting_) return;
  exiting_ = true;
  delete tray_;
  tray_ = nullptr;
  if (window_) {
    window_->setCloseToTray(false);
    window_->hide();
    window_->deleteLater();
  }
  // Ends the child without an IPC stop; a connected tunnel goes with it.
  tolvar_.stopDaemon();
  emit exited();
}

}  // namespace skiv
