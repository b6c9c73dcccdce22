#include "skiv/app/app_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QScreen>

#include "skiv/app/app_icon.h"
#include "skiv/app/navigator.h"

namespace skiv {

AppWindow::AppWindow(QWidget* parent) : QMainWindow(parent), navigator_(new Navigator) {
  setWindowTitle(QStringLiteral("Tolvar Console"));
  setWindowIcon(appIcon());
  setCentralWidget(navigator_);
  // Below this the home screen's two columns and the sign-in form no
  // longer fit.
  setMinimumSize(kMinWidth, kMinHeight);
  const QScreen* screen = QGuiApplication::primaryScreen();
  resize(defaultSize(screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800)));
}

QSize AppWindow::defaultSize(const QRect& available) {
  // Room for the frame and title bar that the window manager adds.
  const QSize room = available.size() - QSize(16, 48);
  return QSize(1280, 800).boundedTo(room).expandedTo(QSize(kMinWidth, kMinHeight));
}

void AppWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  // A minimised window is hidden too (spontaneously); its geometry then is
  // not the one to keep.
  if (!event->spontaneous()) emit hidden();
}

void AppWindow::closeEvent(QCloseEvent* event) {
  if (closeToTray_) {
    // The program, the daemon and any connection keep running.
    event->ignore();
    hide();
    return;
  }
  event->accept();
  emit closing();
}

}  // namespace skiv
