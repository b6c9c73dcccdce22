/*
 * Uses the stacked widget's own order as the navigation stack: index 0 is the root, the last index
 * the top.
 */
#include "skiv/app/navigator.h"

namespace skiv {

void Navigator::setRoot(QWidget* root) {
  if (QWidget* old = count() > 0 ? widget(0) : nullptr) {
    removeWidget(old);
    old->deleteLater();
  }
  insertWidget(0, root);
  // With screens pushed above it, a new root stays hidden until they are popped.
  if (count() == 1) setCurrentIndex(0);
}

void Navigator::push(QWidget* screen) {
  addWidget(screen);
  setCurrentWidget(screen);
}

void Navigator::pop() {
  if (count() <= 1) return;
  QWidget* screen = widget(count() - 1);
  removeWidget(screen);
  screen->deleteLater();
  setCurrentIndex(count() - 1);
}

}  // namespace skiv
