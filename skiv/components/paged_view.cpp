#include "skiv/components/paged_view.h"

#include <QEasingCurve>

#include <cmath>

namespace skiv {

namespace {

// The usual ease-in-out: cubic Bézier (0.42, 0) (0.58, 1).
QEasingCurve easeInOut() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
  return curve;
}

}  // namespace

PagedView::PagedView(QWidget* parent) : QWidget(parent) {
  slide_.setDuration(kSwitchMs);
  slide_.setEasingCurve(easeInOut());
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    offset_ = value.toDouble();
    place();
  });
  connect(&slide_, &QVariantAnimation::finished, this, [this] {
    offset_ = current_;
    place();
    emit pageSettled(from_, current_);
  });
}

void PagedView::addPage(QWidget* page) {
  page->setParent(this);
  pages_.push_back(page);
  place();
}

void PagedView::replacePage(int index, QWidget* page) {
  QWidget*& slot = pages_.at(static_cast<size_t>(index));
  QWidget* old = slot;
  page->setParent(this);
  slot = page;
  old->hide();
  old->deleteLater();
  place();
}

void PagedView::animateToPage(int index) {
  if (index < 0 || index >= count()) return;
  // A slide that turns around mid-way still started from the page at rest.
  if (!isSliding()) from_ = current_;
  current_ = index;
  slide_.stop();
  slide_.setStartValue(offset_);
  slide_.setEndValue(double(index));
  slide_.start();
}

void PagedView::resizeEvent(QResizeEvent*) { place(); }

void PagedView::place() {
  const int w = width();
  for (int i = 0; i < count(); ++i) {
    QWidget* page = pages_[static_cast<size_t>(i)];
    const double left = (i - offset_) * w;
    page->setGeometry(static_cast<int>(std::lround(left)), 0, w, height());
    // Shown while any of it is in view; at rest that is the current page only.
    const bool inView = left < w && left + w > 0 && (isSliding() || i == current_);
    page->setVisible(inView);
  }
}

}  // namespace skiv
