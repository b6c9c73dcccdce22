#include "skiv/components/matrix_rain_background.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "skiv/app/theme.h"
#include "skiv/components/backdrop_blur.h"

namespace skiv {

namespace {

// Frames of the rain per second: the glyphs move a few pixels a frame, and
// 30 keeps the motion smooth at a fraction of the CPU of the display rate.
constexpr int kFrameIntervalMs = 33;
constexpr int kBackdropRefreshMs = 200;
constexpr double kBackdropSigma = 100;

}  // namespace

MatrixRainBackground::MatrixRainBackground(QWidget* content, QWidget* parent)
    : QWidget(parent), columns_(MatrixPainter::kStates) {
  const Theme& theme = Theme::current();
  painter_ = std::make_unique<MatrixPainter>(columns_, theme.primary, theme.secondary);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (content) layout->addWidget(content);
  setAutoFillBackground(true);
  timer_.setInterval(kFrameIntervalMs);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &MatrixRainBackground::tick);
}

MatrixRainBackground* MatrixRainBackground::of(const QWidget* widget) {
  for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (auto* background = qobject_cast<MatrixRainBackground*>(w)) return background;
  }
  return nullptr;
}

void MatrixRainBackground::tick() {
  if (frame_.size() != size()) {
    frame_ = QImage(size(), QImage::Format_ARGB32_Premultiplied);
  }
  frame_.fill(Qt::transparent);
  QPainter painter(&frame_);
  painter_->paint(painter, frame_.size());
  ++frames_;
  backdropStale_ = true;
  update();
}

const QImage& MatrixRainBackground::backdrop() {
  const bool due = !backdropAge_.isValid() || backdropAge_.elapsed() >= kBackdropRefreshMs;
  if (backdrop_.isNull() || (backdropStale_ && due)) {
    backdrop_ = blurredBackdrop(frame_.isNull() ? QImage(size(), QImage::Format_ARGB32_Premultiplied) : frame_,
                                kBackdropSigma);
    backdropStale_ = false;
    backdropAge_.start();
  }
  return backdrop_;
}

void MatrixRainBackground::paintEvent(QPaintEvent*) {
  if (frame_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, frame_);
}

void MatrixRainBackground::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  backdrop_ = QImage();
}

void MatrixRainBackground::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (window() != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = window();
    watchedWindow_->installEventFilter(this);
  }
  updateRunning();
}

void MatrixRainBackground::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateRunning();
}

bool MatrixRainBackground::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ &&
      (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Hide || event->type() == QEvent::Show)) {
    updateRunning();
  }
  return QWidget::eventFilter(watched, event);
}

void MatrixRainBackground::updateRunning() {
  const bool onScreen = isVisible() && !window()->isMinimized();
  if (onScreen && !timer_.isActive()) {
    timer_.start();
  } else if (!onScreen && timer_.isActive()) {
    timer_.stop();
  }
}

}  // namespace skiv
