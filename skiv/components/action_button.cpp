/*
 * Builds the filled button with its loading state, and a flat text button. setLoading() swaps the
 * label and icon for the spinner and back, using the copies kept at construction; resizeEvent()
 * keeps the spinner centred, since it is a child widget outside any layout. Theme colours are
 * written into the style sheets once, when a button is made.
 */
#include "skiv/components/action_button.h"

#include "skiv/app/theme.h"
#include "skiv/components/progress_spinner.h"

namespace skiv {

ActionButton::ActionButton(const QIcon& icon, const QString& label, QWidget* parent)
    : QPushButton(icon, label, parent), icon_(icon), label_(label), spinner_(new ProgressSpinner(Qt::white, 20, this)) {
  const Theme& theme = Theme::current();
  spinner_->hide();
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(40);
  setIconSize(QSize(20, 20));
  // The radius is half the minimum height of 40, which rounds the ends fully at that height.
  setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                               " padding: 8px 20px; font-weight: 600; }"
                               "QPushButton:hover { background: %3; }"
                               "QPushButton:disabled { background: %4; color: %5; }")
                    .arg(theme.primary.name(), theme.onPrimary.name(), theme.primary.lighter(110).name(),
                         theme.onSurface.darker(400).name(), theme.onSurface.darker(200).name()));
}

void ActionButton::setLoading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  // The indicator takes the label's place; the button keeps its width.
  setMinimumWidth(loading ? width() : 0);
  // The stored label comes back, so a text set from outside through setText() is lost when loading
  // ends.
  setText(loading ? QString() : label_);
  setIcon(loading ? QIcon() : icon_);
  spinner_->setVisible(loading);
  // Placed here too, as a change of state needn't bring a resize event. A 20 by 20 spinner in a
  // 200 by 40 button lands at (90, 10).
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

void ActionButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

QPushButton* textButton(const QString& label, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 8px; background: transparent; }"
                     "QPushButton:hover { text-decoration: underline; }"
                     "QPushButton:focus { text-decoration: underline; }")
          .arg(Theme::current().primary.name()));
  return button;
}

}  // namespace skiv
