/*
 * Shows a row of checkable buttons, one per region code, and reports clicks without keeping the
 * selection itself. The owner passes codes and selection to setRegions(), which rebuilds the
 * buttons only when the codes change and then sets the checked state of each. codes_ and chips_
 * run in parallel, so an index into one is valid in the other.
 */
#include "skiv/components/domain_region_filter.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>

#include "skiv/app/theme.h"

namespace skiv {

RegionFilter::RegionFilter(QWidget* parent) : QWidget(parent), row_(new QHBoxLayout) {
  auto* chips = new QWidget;
  chips->setLayout(row_);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(8);
  row_->addStretch();
  auto* scroll = new QScrollArea;
  scroll->setWidget(chips);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  scroll->setFixedHeight(44);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
}

QPushButton* RegionFilter::chip(const QString& code) const {
  const qsizetype i = codes_.indexOf(code);
  return i < 0 ? nullptr : chips_.at(i);
}

void RegionFilter::setRegions(const QStringList& codes, const QSet<QString>& selected) {
  if (codes != codes_) {
    // A click on one of these chips may have led here, so they are deleted later, once its handler
    // has returned. Until then they stay in the row: with two old chips and the stretch, count()
    // is 3 and the first new chip goes in at 2, still before the stretch.
    for (QPushButton* chip : chips_) chip->deleteLater();
    chips_.clear();
    codes_ = codes;
    const Theme& theme = Theme::current();
    for (const QString& code : codes_) {
      auto* chip = new QPushButton(code);
      chip->setObjectName(QStringLiteral("regionChip"));
      chip->setCheckable(true);
      chip->setCursor(Qt::PointingHandCursor);
      chip->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 8px; padding: 4px 12px;"
                                         " color: %2; background: transparent; }"
                                         "QPushButton:checked { background: %3; color: %4; border-color: %3; }")
                              .arg(theme.onSurface.darker(180).name(), theme.onSurface.name(),
                                   theme.secondary.darker(180).name(), theme.onSurface.name()));
      // clicked() fires for the user's presses but not for setChecked(), so applying a selection
      // below cannot emit regionToggled() again.
      connect(chip, &QPushButton::clicked, this, [this, code](bool on) { emit regionToggled(code, on); });
      row_->insertWidget(row_->count() - 1, chip);
      chips_.append(chip);
    }
  }
  for (qsizetype i = 0; i < chips_.size(); ++i) chips_[i]->setChecked(selected.contains(codes_[i]));
}

}  // namespace skiv
