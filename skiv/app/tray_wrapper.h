#pragma once

// Keeps the program in the system tray: the icon with its tooltip and its
// "Show"/"Exit" menu, the window's way back, and the one way out. It starts
// the daemon once its tray is set up, and ends it on "Exit".

#include <QObject>
#include <QPointer>

class QSystemTrayIcon;
class QMenu;

namespace skiv {

class AppWindow;
class TolvarNotifier;

class TrayWrapper : public QObject {
  Q_OBJECT

 public:
  TrayWrapper(AppWindow& window, TolvarNotifier& tolvar, QObject* parent = nullptr);
  ~TrayWrapper() override;

  // Tray icon, tooltip, menu, then the daemon start. Without a system tray
  // the daemon still starts and the window's close button ends the program.
  void setUp();

  QSystemTrayIcon* trayIcon() const { return tray_; }

  // Menu item "show" and a click on the icon while the window is hidden.
  void showWindow();
  // Menu item "exit": the tray icon, then the window, then the daemon;
  // then exited() tells the program to end.
  void exit();

 signals:
  void daemonStartFinished();
  void exited();

 private:
  QPointer<AppWindow> window_;
  TolvarNotifier& tolvar_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  bool exiting_ = false;
};

}  // namespace skiv
