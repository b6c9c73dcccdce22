/*
 * Keeps a button pinned to the lower right corner of its parent by watching the parent's resize
 * events.
 */
#include "skiv/components/floating_back_button.h"

#include <QEvent>

#include "skiv/app/theme.h"
#include "skiv/components/icons.h"

namespace skiv {

FloatingBackButton::FloatingBackButton(QWidget* screen) : QToolButton(screen) {
  const Theme& theme = Theme::current();
  setObjectName(QStringLiteral("backButton"));
  setIcon(arrowBackIcon(theme.onPrimary));
  setIconSize(QSize(24, 24));
  setFixedSize(kSize, kSize);
  setToolTip(QStringLiteral("Back"));
  setCursor(Qt::PointingHandCursor);
  setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 16px; }"
                               "QToolButton:hover { background: %2; }")
                    .arg(theme.primary.name(), theme.primary.lighter(110).name()));
  screen->installEventFilter(this);
  place();
  raise();
}

// The event is passed on to the base class and not consumed, so the screen still handles its own
// resize.
bool FloatingBackButton::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QToolButton::eventFilter(watched, event);
}

void FloatingBackButton::place() {
  const QWidget* screen = parentWidget();
  // On an 800 x 600 screen this is (728, 528): 800 - 56 - 16 and 600 - 56 - 16.
  move(screen->width() - kSize - kMargin, screen->height() - kSize - kMargin);
  raise();
}

}  // namespace skiv
