#include "skiv/components/glass_card.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "skiv/app/theme.h"
#include "skiv/components/backdrop_blur.h"
#include "skiv/components/matrix_rain_background.h"

namespace skiv {

namespace {

constexpr int kContentPadding = 16;

}  // namespace

void BackdropCache::paint(QPainter& painter, const QWidget& widget, const QRect& rect) {
  MatrixRainBackground* background = MatrixRainBackground::of(&widget);
  if (!background || rect.isEmpty()) return;
  const QImage& backdrop = background->backdrop();
  if (backdrop.isNull()) return;
  const QRect placed(widget.mapTo(background, rect.topLeft()), rect.size());
  if (backdrop.cacheKey() != sourceKey_ || placed != sourceRect_) {
    const QRectF source(placed.x() / double(kBackdropScale), placed.y() / double(kBackdropScale),
                        placed.width() / double(kBackdropScale), placed.height() / double(kBackdropScale));
    QImage scaled(rect.size(), QImage::Format_ARGB32_Premultiplied);
    scaled.fill(Qt::transparent);
    QPainter p(&scaled);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(QPointF(0, 0), QSizeF(rect.size())), backdrop, source);
    p.end();
    scaled_ = std::move(scaled);
    sourceKey_ = backdrop.cacheKey();
    sourceRect_ = placed;
  }
  painter.drawImage(rect.topLeft(), scaled_);
}

GlassCard::GlassCard(QWidget* content, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  // Room for the shadow around the box, and padding inside it.
  const int margin = kShadowBlur + kContentPadding;
  layout->setContentsMargins(margin, margin, margin, margin);
  if (content) layout->addWidget(content);
}

GlassCard::GlassCard(QWidget* content, double cornerRadius, QWidget* parent) : GlassCard(content, parent) {
  clipRadius_ = cornerRadius;
  borderRadius_ = cornerRadius;
}

QRegion GlassCard::opaqueRegion() const {
  const QRect box = rect().adjusted(kShadowBlur + 1, kShadowBlur + 1, -kShadowBlur - 1, -kShadowBlur - 1);
  const int corner = static_cast<int>(std::ceil(std::max(clipRadius_, borderRadius_)));
  if (box.width() <= 2 * corner || box.height() <= 2 * corner) return {};
  return QRegion(box.adjusted(corner, 0, -corner, 0)) + QRegion(box.adjusted(0, corner, 0, -corner));
}

void GlassCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shown under a (possibly new) background: it need not repaint the rain
  // that this card hides.
  if (MatrixRainBackground* background = MatrixRainBackground::of(this)) background->addCover(this);
}

void GlassCard::paintEvent(QPaintEvent* event) {
  // The rain repaints the strips it moves through several times a second,
  // and each strip that crosses the shadow repaints this card there: the
  // card is drawn once per backdrop and size, and those repaints copy it.
  MatrixRainBackground* background = MatrixRainBackground::of(this);
  const qint64 backdropKey = background ? background->backdrop().cacheKey() : 0;
  const QPoint placed = background ? mapTo(background, QPoint(0, 0)) : QPoint();
  if (face_.size() != size() || backdropKey != faceBackdrop_ || placed != facePlaced_) {
    face_ = QImage(size(), QImage::Format_ARGB32_Premultiplied);
    face_.fill(Qt::transparent);
    QPainter painter(&face_);
    paintFace(painter);
    faceBackdrop_ = backdropKey;
    facePlaced_ = placed;
  }
  QPainter painter(this);
  // One rectangle at a time: a plain blend each, where the whole region as
  // clip would blend span by span.
  for (const QRect& area : event->region()) {
    painter.setClipRect(area);
    painter.drawImage(area.topLeft(), face_, area);
  }
}

void GlassCard::paintFace(QPainter& painter) {
  const Theme& theme = Theme::current();
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(kShadowBlur, kShadowBlur, -kShadowBlur, -kShadowBlur);

  // The shadow: a few widening, fading outlines instead of a blur of the
  // whole card on every frame of the rain behind it.
  QColor shadow = theme.shadow.isValid() ? theme.shadow : QColor(Qt::black);
  for (int i = kShadowBlur; i > 0; i -= 2) {
    shadow.setAlpha(100 * (kShadowBlur - i + 2) / (kShadowBlur * kShadowBlur / 2));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    painter.drawRoundedRect(box.adjusted(-i, -i + 2, i, i + 2), borderRadius_ + i, borderRadius_ + i);
  }

  QPainterPath clip;
  clip.addRoundedRect(box, clipRadius_, clipRadius_);
  painter.save();
  painter.setClipPath(clip);
  painter.fillRect(box, theme.background);
  backdrop_.paint(painter, *this, box.toAlignedRect());
  painter.restore();

  QColor border = theme.surface;
  border.setAlpha(200);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(border.lighter(250), 1));
  painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), borderRadius_, borderRadius_);
}

}  // namespace skiv
