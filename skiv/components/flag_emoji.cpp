/*
 * Turns a two-letter region code into a pair of regional indicator symbols and paints them, or
 * paints plain letters on a badge if no font has those symbols. The label works out both texts
 * once when built and picks between them when it paints.
 */
#include "skiv/components/flag_emoji.h"

#include <QFontDatabase>
#include <QPainter>

#include "skiv/app/theme.h"

namespace skiv {

namespace {

// 'A' + this is U+1F1E6, the regional indicator symbol letter A.
constexpr char32_t kIndicatorOffset = 127397;

// The font families are searched once per run and the answer is kept, since paintEvent() asks for
// it on each repaint.
bool canDrawIndicators() {
  static const bool can = [] {
    for (const QString& family : QFontDatabase::families()) {
      if (QFontMetrics(QFont(family)).inFontUcs4(0x1F1E6)) return true;
    }
    return false;
  }();
  return can;
}

}  // namespace

QString countryCodeToFlagEmoji(const QString& region) {
  if (region.size() != 2) return {};
  const QString upper = region.toUpper();
  std::u32string points;
  // For "us", U is 85 and 85 + 127397 = 127482, which is U+1F1FA. Only the length is checked
  // above, so the caller must pass letters.
  for (QChar unit : upper) points.push_back(char32_t(unit.unicode()) + kIndicatorOffset);
  return QString::fromStdU32String(points);
}

// letters_ is worked out from flag_, which relies on flag_ being declared first in the class.
FlagLabel::FlagLabel(const QString& region, QWidget* parent)
    : QWidget(parent), flag_(countryCodeToFlagEmoji(region)), letters_(flag_.isEmpty() ? QString() : region.toUpper()) {
  setObjectName(QStringLiteral("flag"));
  setFixedSize(sizeHint());
  setToolTip(region);
}

void FlagLabel::paintEvent(QPaintEvent*) {
  if (flag_.isEmpty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (canDrawIndicators()) {
    QFont font = p.font();
    font.setPixelSize(24);
    p.setFont(font);
    p.drawText(rect(), Qt::AlignCenter, flag_);
    return;
  }
  const Theme& theme = Theme::current();
  const QRectF badge = QRectF(rect()).adjusted(2, 7, -2, -7);
  p.setPen(QPen(theme.onSurface.darker(150), 1));
  p.setBrush(theme.surface.lighter(200));
  p.drawRoundedRect(badge, 4, 4);
  QFont font = p.font();
  font.setPixelSize(13);
  font.setBold(true);
  p.setFont(font);
  p.setPen(theme.onSurface);
  p.drawText(badge, Qt::AlignCenter, letters_);
}

}  // namespace skiv
