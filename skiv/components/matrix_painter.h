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

  MatrixPainter(std::vector<MatrixColumn>& columns, QColor headColor, QColor tailColor);

  // Screen columns drawn on a surface `width` wide.
  static int columnCount(int width) { return width > 0 ? width / kCellSize : 0; }
  // (1 - j / 20) * 255 * 0.25, halves away from zero, in exact integers.
  static int alpha(int j) { return ((kTrail - j) * 255 * 2 + kTrail * 4) / (kTrail * 8); }

  // One frame on a transparent surface of `size`; moves the columns.
  void paint(QPainter& painter, QSize size);

 private:
  void buildAtlas();

  std::vector<MatrixColumn>& columns_;
  QColor headColor_;
  QColor tailColor_;
  // Every glyph drawn once per colour, so a frame is a run of small copies
  // instead of some thousand text layouts.
  std::array<QImage, 2> atlas_;
};

}  // namespace skiv
