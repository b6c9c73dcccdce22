/*
 * Works on a copy of the text, with one pattern kept across calls.
 */
#include "skiv/daemon/ansi_colors.h"

#include <QRegularExpression>

namespace skiv {

QString stripAnsiColors(const QString& text) {
  static const QRegularExpression sequence(QStringLiteral("\x1B\\[[0-9;]*[a-zA-Z]"));
  return QString(text).remove(sequence);
}

}  // namespace skiv
