#include "skiv/components/matrix_painter.h"

#include <QFont>
#include <QPainter>

namespace skiv {

MatrixColumn::MatrixColumn() : random(QRandomGenerator::securelySeeded()) {
  speed = random.generateDouble() * 10 + 2;
}

MatrixPainter::MatrixPainter(std::vector<MatrixColumn>& columns, QColor headColor, QColor tailColor)
    : columns_(columns), headColor_(headColor), tailColor_(tailColor) {
  buildAtlas();
}

void MatrixPainter::buildAtlas() {
  QFont font(QStringLiteral("monospace"));
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(kCellSize);
  for (int j = 0; j < kTrail; ++j) {
    const QColor& base = j < kHeadGlyphs ? headColor_ : tailColor_;
    QImage image(kBoxWidth * kGlyphCount, kBoxHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setFont(font);
    p.setPen(QColor(base.red(), base.green(), base.blue(), alpha(j)));
    for (int g = 0; g < kGlyphCount; ++g) {
      p.drawText(QRect(g * kBoxWidth, 0, kBoxWidth, kBoxHeight), Qt::AlignLeft | Qt::AlignTop,
                 QString(QChar(static_cast<char16_t>(kFirstGlyph + g))));
    }
    atlas_[static_cast<size_t>(j)] = std::move(image);
  }
}

std::vector<MatrixPainter::Glyph> MatrixPainter::nextFrame(QSize size) {
  std::vector<Glyph> glyphs;
  if (columns_.empty()) return glyphs;
  const int count = columnCount(size.width());
  const double restartBelow = size.height() + kCellSize * kTrail;
  glyphs.reserve(static_cast<size_t>(count) * kTrail / 2);
  for (int i = 0; i < count; ++i) {
    MatrixColumn& column = columns_[static_cast<size_t>(i) % columns_.size()];
    double y = column.y;
    for (int j = 0; j < kTrail; ++j, y -= kCellSize) {
      // Drawn every frame, also off screen, so the glyph sequence of a
      // column does not depend on the window's height.
      const auto glyph = static_cast<quint8>(column.random.bounded(kGlyphCount));
      if (y + kBoxHeight < 0 || y > size.height()) continue;
      glyphs.push_back(Glyph{QPointF(kCellSize * i, y), glyph, static_cast<quint8>(j)});
    }
    column.y += column.speed;
    if (column.y > restartBelow) column.y = 0;
  }
  return glyphs;
}

void MatrixPainter::draw(QPainter& painter, const std::vector<Glyph>& glyphs) const {
  for (const Glyph& g : glyphs) {
    // Whole pixels: the plain copy path of the raster engine.
    painter.drawImage(g.topLeft.toPoint(), atlas_[g.trail], QRect(g.index * kBoxWidth, 0, kBoxWidth, kBoxHeight));
  }
}

void MatrixPainter::paint(QPainter& painter, QSize size) { draw(painter, nextFrame(size)); }

}  // namespace skiv
