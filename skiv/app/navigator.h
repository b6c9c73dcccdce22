#pragma once

// The window's stack of screens: the root (the app) at the bottom, pushed
// screens on top, the top one shown.

#include <QStackedWidget>

namespace skiv {

class Navigator : public QStackedWidget {
  Q_OBJECT

 public:
  using QStackedWidget::QStackedWidget;

  void setRoot(QWidget* root);
  void push(QWidget* screen);
  // Removes and deletes the top screen; the root stays.
  void pop();
  int depth() const { return count(); }
  QWidget* top() const { return currentWidget(); }
};

}  // namespace skiv
