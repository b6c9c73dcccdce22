#pragma once

// The falling glyphs behind the screens. Each of 100 column states falls at
// its own speed; a frame draws W / 18 screen columns of 20 Katakana glyphs,
// the lowest five in the head colour and the rest in the tail colour, fading
// upwards. Wider windows reuse the states: screen column i uses state
// i mod 100, which then moves once per screen column it serves.

#include <QColor>
#include <QImage>
#include <QRandomGenerator>
#include <QSize>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class QPainter;

namespace skiv {

struct MatrixColumn {
  double y = 0;        // position of the lowest, brightest glyph
  double speed;        // pixels per painted frame, in [2, 12)
  QRandomGenerator random;

  MatrixColumn();
};

class MatrixPainter {
 public:
  static constexpr int kStates = 100;
  static constexpr int kCellSize = 18;
  static constexpr int kTrail = 20;
  static constexpr int kHeadGlyphs = 5;
  static constexpr char16_t kFirstGlyph = 0x30A0;  // 12448, the Katakana block
  static constexpr int kGlyphCount = 96;

  // One glyph of a frame: where, which, and how it looks.
  struct Glyph {
    QPointF topLeft;
    quint8 index;   // 0..95 above the first Katakana
    quint8 trail;   // j: 0 is the lowest, brightest
  };

  MatrixPainter(std::vector<MatrixColumn>& columns, QColor headColor, QColor tailColor);

  // A glyph's box: a cell wide plus the overhang of wide Katakana, a line high.
  static constexpr int kBoxWidth = kCellSize + 4;
  static constexpr int kBoxHeight = kCellSize + 6;

  // Screen columns drawn on a surface `width` wide.
  static int columnCount(int width) { return width > 0 ? width / kCellSize : 0; }
  // (1 - j / 20) * 255 * 0.25, halves away from zero, in exact integers.
  static int alpha(int j) { return ((kTrail - j) * 255 * 2 + kTrail * 4) / (kTrail * 8); }

  // One frame on a transparent surface of `size`; moves the columns.
  void paint(QPainter& painter, QSize size);

  // The same in two steps, so that a widget can repaint only what moved:
  // the next frame's glyphs (moves the columns; glyphs wholly outside
  // `size` are left out), then drawing them.
  std::vector<Glyph> nextFrame(QSize size);
  void draw(QPainter& painter, const std::vector<Glyph>& glyphs) const;
  // The same straight into an opaque RGB32 image at whole pixels, without
  // a painter: a frame has thousands of glyphs, and a painter's call costs
  // more than the few hundred pixels of one.
  // Only the part of each glyph inside `clip`; glyphs are placed `offset`
  // from their own positions (where the surface starts in `target`).
  void blend(QImage& target, const std::vector<Glyph>& glyphs, const QRect& clip, QPoint offset = {}) const;

 private:
  void buildAtlas();

  std::vector<MatrixColumn>& columns_;
  QColor headColor_;
  QColor tailColor_;
  // Every glyph drawn once per trail position, in its colour and alpha, so
  // a frame is a run of plain small copies instead of some thousand text
  // layouts and blends at an opacity.
  std::array<QImage, kTrail> atlas_;
  // The same glyphs as coverage only, one byte a pixel, glyph after glyph,
  // and each trail position's colour: a few dozen kilobytes that stay in
  // the cache, where the coloured images take megabytes.
  std::vector<quint8> coverage_;
  // Per glyph row, the first and one past the last covered pixel: the
  // empty rows and margins of a glyph are skipped outright.
  std::vector<std::pair<quint8, quint8>> inkSpan_;
  std::array<quint32, kTrail> trailColor_{};
};

}  // namespace skiv
