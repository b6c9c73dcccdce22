#include "skiv/app/app_window.h"

#include <QCloseEvent>

#include "skiv/app/app_icon.h"
#include "skiv/app/navigator.h"

namespace skiv {

AppWindow::AppWindow(QWidget* parent) : QMainWindow(parent), navigator_(new Navigator) {
  setWindowTitle(QStringLiteral("Tolvar Console"));
  setWindowIcon(appIcon());
  setCentralWidget(navigator_);
  resize(1280, 800);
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
