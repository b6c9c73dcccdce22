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

  // The size a window opens at before any geometry was remembered: 1280x800,
  // or less where the screen's available area (without panels and the
  // title bar) is smaller.
  static QSize defaultSize(const QRect& available);
  static constexpr int kMinWidth = 720;
  static constexpr int kMinHeight = 540;

 signals:
  // The window really closes: the program is ending.
  void closing();
  // Hidden (to the tray or at the end): a moment to remember its geometry.
  void hidden();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  Navigator* navigator_;
  bool closeToTray_ = true;
};

}  // namespace skiv
