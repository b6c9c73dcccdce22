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
  const QColor colors[2] = {headColor_, tailColor_};
  // A glyph's box is one cell wide and a line high; Katakana may be wider
  // than a Latin monospace cell, so leave room to the right.
  const int boxWidth = kCellSize * 2;
  const int boxHeight = kCellSize * 3 / 2;
  for (int c = 0; c < 2; ++c) {
    QImage image(boxWidth * kGlyphCount, boxHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setFont(font);
    p.setPen(QColor(colors[c].red(), colors[c].green(), colors[c].blue()));
    for (int g = 0; g < kGlyphCount; ++g) {
      p.drawText(QRect(g * boxWidth, 0, boxWidth, boxHeight), Qt::AlignLeft | Qt::AlignTop,
                 QString(QChar(static_cast<char16_t>(kFirstGlyph + g))));
    }
    atlas_[c] = std::move(image);
  }
}

void MatrixPainter::paint(QPainter& painter, QSize size) {
  if (columns_.empty()) return;
  const int boxWidth = kCellSize * 2;
  const int boxHeight = kCellSize * 3 / 2;
  const int count = columnCount(size.width());
  const double restartBelow = size.height() + kCellSize * kTrail;
  for (int i = 0; i < count; ++i) {
    MatrixColumn& column = columns_[static_cast<size_t>(i) % columns_.size()];
    double y = column.y;
    for (int j = 0; j < kTrail; ++j, y -= kCellSize) {
      // Drawn every frame, also off screen, so the glyph sequence of a
      // column does not depend on the window's height.
      const int glyph = static_cast<int>(column.random.bounded(kGlyphCount));
      if (y + boxHeight < 0 || y > size.height()) continue;
      painter.setOpacity(alpha(j) / 255.0);
      painter.drawImage(QPointF(kCellSize * i, y), atlas_[j < kHeadGlyphs ? 0 : 1],
                        QRectF(glyph * boxWidth, 0, boxWidth, boxHeight));
    }
    column.y += column.speed;
    if (column.y > restartBelow) column.y = 0;
  }
  painter.setOpacity(1);
}

}  // namespace skiv
