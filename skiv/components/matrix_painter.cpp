/*
 * Turns column states into frames of falling glyphs. The constructor renders the glyphs twice
 * through buildAtlas(): as coloured images for draw() and as coverage masks for blend().
 * nextFrame() advances the states and returns a glyph list, which draw() and blend() only read, so
 * one list can be painted repeatedly without moving the rain. The states belong to the caller and
 * are held by reference, so the vector must outlive the painter.
 */
#include "skiv/components/matrix_painter.h"

#include <QFont>
#include <QPainter>

#include <algorithm>

namespace skiv {

MatrixColumn::MatrixColumn() : random(QRandomGenerator::securelySeeded()) {
  // Set in the body because `speed` is declared before `random`: in the initialiser list it would
  // use a generator not yet constructed.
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
    // One strip per trail position, with glyph g starting at x = g * kBoxWidth; draw() cuts its
    // source rectangle by the same rule.
    QImage image(kBoxWidth * kGlyphCount, kBoxHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setFont(font);
    // alpha() falls from 64 at j = 0 to 3 at j = 19, so even the brightest glyph is only about a
    // quarter opaque.
    p.setPen(QColor(base.red(), base.green(), base.blue(), alpha(j)));
    for (int g = 0; g < kGlyphCount; ++g) {
      p.drawText(QRect(g * kBoxWidth, 0, kBoxWidth, kBoxHeight), Qt::AlignLeft | Qt::AlignTop,
                 QString(QChar(static_cast<char16_t>(kFirstGlyph + g))));
    }
    atlas_[static_cast<size_t>(j)] = std::move(image);
    trailColor_[static_cast<size_t>(j)] = qPremultiply(qRgba(base.red(), base.green(), base.blue(), alpha(j)));
  }
  QImage shapes(kBoxWidth * kGlyphCount, kBoxHeight, QImage::Format_ARGB32_Premultiplied);
  shapes.fill(Qt::transparent);
  {
    // The block ends this painter before the scan lines are read below. Opaque white makes each
    // pixel's alpha the pure coverage, so one set of masks serves all trail positions.
    QPainter p(&shapes);
    p.setFont(font);
    p.setPen(QColor(Qt::white));
    for (int g = 0; g < kGlyphCount; ++g) {
      p.drawText(QRect(g * kBoxWidth, 0, kBoxWidth, kBoxHeight), Qt::AlignLeft | Qt::AlignTop,
                 QString(QChar(static_cast<char16_t>(kFirstGlyph + g))));
    }
  }
  coverage_.assign(static_cast<size_t>(kGlyphCount) * kBoxHeight * kBoxWidth, 0);
  inkSpan_.assign(static_cast<size_t>(kGlyphCount) * kBoxHeight, {0, 0});
  for (int g = 0; g < kGlyphCount; ++g) {
    for (int row = 0; row < kBoxHeight; ++row) {
      const auto* line = reinterpret_cast<const QRgb*>(shapes.constScanLine(row)) + g * kBoxWidth;
      // Starting values that leave a blank row with end < first, so its span stays {0, 0} and
      // blend() skips it. Ink in pixels 4 to 9 gives {4, 10}.
      int first = kBoxWidth;
      int end = 0;
      for (int x = 0; x < kBoxWidth; ++x) {
        coverage_[static_cast<size_t>((g * kBoxHeight + row) * kBoxWidth + x)] = static_cast<quint8>(qAlpha(line[x]));
        if (qAlpha(line[x]) != 0) {
          first = std::min(first, x);
          end = x + 1;
        }
      }
      if (end > first) inkSpan_[static_cast<size_t>(g * kBoxHeight + row)] = {quint8(first), quint8(end)};
    }
  }
}

std::vector<MatrixPainter::Glyph> MatrixPainter::nextFrame(QSize size) {
  std::vector<Glyph> glyphs;
  // Also guards the modulo below against a division by zero.
  if (columns_.empty()) return glyphs;
  const int count = columnCount(size.width());
  // By then the whole trail has left: at height 600 the restart comes after y = 960, when the
  // topmost glyph, 342 higher, is below 618.
  const double restartBelow = size.height() + kCellSize * kTrail;
  glyphs.reserve(static_cast<size_t>(count) * kTrail / 2);
  for (int i = 0; i < count; ++i) {
    MatrixColumn& column = columns_[static_cast<size_t>(i) % columns_.size()];
    double y = column.y;
    for (int j = 0; j < kTrail; ++j, y -= kCellSize) {
      // Drawn every frame, also off screen, so the glyph sequence of a
      // column does not depend on the window's height.
      const auto glyph = static_cast<quint8>(column.random.bounded(kGlyphCount));
      // Partly visible glyphs stay. With y = 0 the second glyph, at -18, still shows 6 rows, while
      // the third, at -36, is dropped.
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

namespace {

// `pixel` scaled by `alpha` / 255, all four channels at once.
inline quint32 byteMul(quint32 pixel, quint32 alpha) {
  // Two channels per word, each in a 16-bit lane that holds even 255 * 255. Adding the product's
  // own high byte and 128 before the shift divides by 255 with rounding: 64 * 128 = 8192, plus 32
  // and 128, gives 32.
  quint32 low = (pixel & 0xff00ffu) * alpha;
  low = ((low + ((low >> 8) & 0xff00ffu) + 0x800080u) >> 8) & 0xff00ffu;
  quint32 high = ((pixel >> 8) & 0xff00ffu) * alpha;
  high = (high + ((high >> 8) & 0xff00ffu) + 0x800080u) & 0xff00ff00u;
  return high | low;
}

}  // namespace

void MatrixPainter::blend(QImage& target, const std::vector<Glyph>& glyphs, const QRect& clip, QPoint offset) const {
  // Keeps every write below inside the image, even when `clip` reaches beyond it.
  const QRect area = clip & target.rect();
  // Once: each scanLine() call would check for sharing again.
  uchar* const bits = target.bits();
  const qsizetype stride = target.bytesPerLine();
  for (const Glyph& g : glyphs) {
    const QPoint at = g.topLeft.toPoint() + offset;
    const quint32 color = trailColor_[g.trail];
    const quint8* shape = coverage_.data() + static_cast<size_t>(g.index) * kBoxHeight * kBoxWidth;
    // Limits relative to the glyph's box: with the area starting at x = 10 and the glyph at 4,
    // drawing begins at its pixel 6. The + 1 below is there because QRect::right() and bottom()
    // are inclusive.
    const int left = std::max(0, area.left() - at.x());
    const int right = std::min(kBoxWidth, area.right() + 1 - at.x());
    const int top = std::max(0, area.top() - at.y());
    const int bottom = std::min(kBoxHeight, area.bottom() + 1 - at.y());
    for (int row = top; row < bottom; ++row) {
      const auto [inkFrom, inkTo] = inkSpan_[static_cast<size_t>(g.index * kBoxHeight + row)];
      const int from = std::max(left, int(inkFrom));
      const int to = std::min(right, int(inkTo));
      if (from >= to) continue;
      const quint8* source = shape + row * kBoxWidth;
      auto* line = reinterpret_cast<quint32*>(bits + (at.y() + row) * stride) + at.x();
      for (int x = from; x < to; ++x) {
        const quint32 cover = source[x];
        if (cover == 0) continue;  // most of a glyph's box
        const quint32 pixel = byteMul(color, cover);
        // Source-over with premultiplied colour, so the glyph pixel is added as it is. An opaque
        // target stays opaque: alpha 64 plus 255 scaled by 191 gives 255 again.
        line[x] = pixel + byteMul(line[x], 255 - (pixel >> 24));
      }
    }
  }
}

void MatrixPainter::paint(QPainter& painter, QSize size) { draw(painter, nextFrame(size)); }

}  // namespace skiv
