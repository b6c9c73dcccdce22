#pragma once

// Draws one entry of the daemon's log: the time it arrived in a narrow
// column of its own, then each of its lines in the colour of its level
// (the daemon's colour codes are gone by then, so the level name tells),
// wrapped lines indented to the text column, and no blank lines.

#include <QStyledItemDelegate>

namespace skiv {

class DaemonLogDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The colour of a log line by its level name; the plain text colour for
  // lines without one.
  static QColor colorOf(const QString& line, const QColor& plain);
};

}  // namespace skiv
