#pragma once

// Keeps the program in the system tray: the icon, whose picture and
// tooltip tell whether this machine is connected; its menu ("Show", connect
// to or disconnect from the last domain, "Exit"); the window's way back;
// and the one way out. It starts the daemon once its tray is set up, and
// ends it on "Exit".

#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QSystemTrayIcon;
class QMenu;

namespace skiv {

class AppWindow;
class TolvarNotifier;

class TrayWrapper : public QObject {
  Q_OBJECT

 public:
  // `connectTo(name, region, isPublic)`: how the menu connects to the last
  // domain (the same road as a domain card's Connect); none leaves the item
  // to disconnect only.
  using ConnectTo = std::function<void(const QString& name, const QString& region, bool isPublic)>;

  TrayWrapper(AppWindow& window, TolvarNotifier& tolvar, QObject* parent = nullptr);
  ~TrayWrapper() override;

  void setConnectTo(ConnectTo connectTo) { connectTo_ = std::move(connectTo); }

  // Tray icon, tooltip, menu, then the daemon start. Without a system tray
  // the daemon still starts and the window's close button ends the program.
  void setUp();

  QSystemTrayIcon* trayIcon() const { return tray_; }
  QAction* connectionAction() const { return connection_; }

  // Menu item "show" and a click on the icon while the window is hidden or
  // minimised.
  void showWindow();
  // Menu item "exit": with a tunnel up, the window comes forward and asks
  // first, since the tunnel closes with the program.
  void requestExit();
  // The tray icon, then the window, then the daemon; then exited() tells
  // the program to end. Termination requests come straight here.
  void exit();

 signals:
  void daemonStartFinished();
  void exited();

 private:
  void follow();
  void toggleConnection();

  QPointer<AppWindow> window_;
  TolvarNotifier& tolvar_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* connection_ = nullptr;
  ConnectTo connectTo_;
  bool exiting_ = false;
  int shownConnected_ = -1;  // which icon is set: -1 none yet, 0 not connected, 1 connected
};

}  // namespace skiv
