/*
 * Measures and paints log entries whose heights vary with their lines and wrapping. sizeHint and
 * paint split an entry with the same helper and wrap with the same flags; a change to one needs
 * the same change in the other, or lines overlap or get cut off. Both start the text column at the
 * offset that timeWidth gives.
 */
#include "skiv/screens/daemon_log_delegate.h"

#include <QFontMetrics>
#include <QPainter>

#include "skiv/app/theme.h"
#include "skiv/screens/daemon_log_model.h"

namespace skiv {

namespace {

constexpr int kGap = 10;  // between the time column and the text
constexpr int kPad = 2;   // above and below an entry

// An entry made only of line feeds yields an empty list, so no text is drawn for it.
QStringList linesOf(const QModelIndex& index) {
  return index.data(Qt::DisplayRole).toString().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The sample has the shape of the model's "HH:mm:ss" text. The gap is included, so the result is
// the text column's offset from the left edge.
int timeWidth(const QFontMetrics& metrics) { return metrics.horizontalAdvance(QStringLiteral("00:00:00")) + kGap; }

}  // namespace

// Tests only the start of the line and minds case: "WARNING" turns amber through its "WARN"
// prefix, while "error" or an indented "ERROR" stays plain.
QColor DaemonLogDelegate::colorOf(const QString& line, const QColor& plain) {
  if (line.startsWith(QLatin1String("ERROR")) || line.startsWith(QLatin1String("FATAL")) ||
      line.startsWith(QLatin1String("PANIC"))) {
    return kStateRed;
  }
  if (line.startsWith(QLatin1String("WARN"))) return kStateAmber;
  if (line.startsWith(QLatin1String("INFO"))) return kStateGreen;
  if (line.startsWith(QLatin1String("DEBUG"))) return Theme::current().primary;
  return plain;
}

void DaemonLogDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  painter->save();
  // The base class's paint is not called, so the selection has to be filled in here, before the
  // text goes on top.
  if (opt.state & QStyle::State_Selected) painter->fillRect(opt.rect, opt.palette.highlight());
  painter->setFont(opt.font);
  const QFontMetrics metrics(opt.font);
  const QColor plain = opt.palette.color(QPalette::Text);
  QColor dim = plain;
  dim.setAlpha(140);
  const int textLeft = opt.rect.left() + timeWidth(metrics);
  // At least 1, so a view narrower than the time column still gives a usable rectangle.
  const int textWidth = std::max(1, opt.rect.right() - textLeft);
  int y = opt.rect.top() + kPad;
  painter->setPen(dim);
  painter->drawText(QRect(opt.rect.left(), y, timeWidth(metrics), metrics.height()), Qt::AlignLeft | Qt::AlignTop,
                    index.data(DaemonLogModel::TimeRole).toString());
  for (const QString& line : linesOf(index)) {
    // The height of 100000 is just ample room, so that only the width limits the text.
    // WrapAnywhere also breaks a long word that has no blanks, which matters because the view has
    // no horizontal scroll bar.
    const QRect bounds = metrics.boundingRect(QRect(textLeft, y, textWidth, 100000),
                                              Qt::TextWordWrap | Qt::TextWrapAnywhere, line);
    painter->setPen(colorOf(line, plain));
    painter->drawText(QRect(textLeft, y, textWidth, bounds.height()), Qt::TextWordWrap | Qt::TextWrapAnywhere, line);
    y += bounds.height();
  }
  painter->restore();
}

QSize DaemonLogDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QFontMetrics metrics(option.font);
  // An option without a width still needs an answer, so 600 is assumed.
  const int width = option.rect.width() > 0 ? option.rect.width() : 600;
  const int textWidth = std::max(1, width - timeWidth(metrics));
  int height = 0;
  for (const QString& line : linesOf(index)) {
    height += metrics.boundingRect(QRect(0, 0, textWidth, 100000), Qt::TextWordWrap | Qt::TextWrapAnywhere, line)
                  .height();
  }
  // At least one line high, since the time is drawn even when the entry has no text. With a font
  // 16 high, a single line gives 16 + 2 * 2 = 20.
  return QSize(width, std::max(height, metrics.height()) + 2 * kPad);
}

}  // namespace skiv
