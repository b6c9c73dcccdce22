#pragma once

// The one window, "Tolvar Console". Its close button only hides it while
// the tray can bring it back; the program ends from the tray's "Exit".

#include <QMainWindow>

namespace skiv {

class Navigator;

class AppWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit AppWindow(QWidget* parent = nullptr);

  Navigator& navigator() { return *navigator_; }

  // On while a tray icon exists. Without one a hidden window could never
  // come back, so closing it ends the program instead.
  void setCloseToTray(bool on) { closeToTray_ = on; }
  bool closesToTray() const { return closeToTray_; }

 signals:
  // The window really closes: the program is ending.
  void closing();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Navigator* navigator_;
  bool closeToTray_ = true;
};

}  // namespace skiv
