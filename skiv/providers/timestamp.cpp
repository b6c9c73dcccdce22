/*
 * Turns date-time text into a Timestamp and back. parse matches the whole trimmed text against one
 * pattern, checks the ranges the pattern leaves open, and splits the fraction between a QTime,
 * which holds milliseconds, and a separate count of microseconds. format joins the two parts again
 * for both public text forms, which differ only in their separator. The hash covers the same three
 * values that equality compares, so equal timestamps hash alike.
 */
#include "skiv/providers/timestamp.h"

#include <QHashFunctions>
#include <QRegularExpression>
#include <QTimeZone>

namespace skiv {

std::optional<Timestamp> Timestamp::parse(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*(?:(Z|z)|([+-])(\d{2})(?::?(\d{2}))?)?$)"));
  const QRegularExpressionMatch m = pattern.match(text.trimmed());
  if (!m.hasMatch()) {
    return std::nullopt;
  }
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const int hour = m.captured(4).toInt();
  const int minute = m.captured(5).toInt();
  const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
  // Six digits are kept; more are cut off, fewer padded.
  const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
  // The padding goes on the right: "5" becomes 500000, which is 500 ms and 0 left over, while
  // "123456" gives 123 ms and 456 microseconds.
  const int micro = fraction.toInt();
  const QTime time(hour, minute, second, micro / 1000);
  // The pattern only counts digits, so month 13 or hour 25 gets this far and is refused here.
  if (!date.isValid() || !time.isValid()) {
    return std::nullopt;
  }
  QDateTime result;
  if (!m.captured(8).isEmpty()) {
    result = QDateTime(date, time, Qt::UTC);
  } else if (!m.captured(9).isEmpty()) {
    const int hours = m.captured(10).toInt();
    const int minutes = m.captured(11).isEmpty() ? 0 : m.captured(11).toInt();
    if (hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    const int sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
    // The sign covers hours and minutes together: "-02:30" is -9000 seconds. The offset itself is
    // not kept, as toUTC leaves only the instant.
    result = QDateTime(date, time, Qt::OffsetFromUTC, sign * (hours * 3600 + minutes * 60)).toUTC();
  } else {
    result = QDateTime(date, time, Qt::LocalTime);
  }
  if (!result.isValid()) {
    return std::nullopt;
  }
  return Timestamp(result, micro % 1000);
}

QString Timestamp::format(QChar separator) const {
  if (!time_.isValid()) {
    return QStringLiteral("null");
  }
  const QDate d = time_.date();
  const QTime t = time_.time();
  QString out = QStringLiteral("%1-%2-%3%4%5:%6:%7.%8")
                    .arg(d.year(), 4, 10, QLatin1Char('0'))
                    .arg(d.month(), 2, 10, QLatin1Char('0'))
                    .arg(d.day(), 2, 10, QLatin1Char('0'))
                    .arg(separator)
                    .arg(t.hour(), 2, 10, QLatin1Char('0'))
                    .arg(t.minute(), 2, 10, QLatin1Char('0'))
                    .arg(t.second(), 2, 10, QLatin1Char('0'))
                    .arg(t.msec(), 3, 10, QLatin1Char('0'));
  if (micros_ != 0) {
    // Padded to three digits because it continues the milliseconds: 123 ms and 7 microseconds read
    // ".123007".
    out += QStringLiteral("%1").arg(micros_, 3, 10, QLatin1Char('0'));
  }
  if (isUtc()) {
    out += QLatin1Char('Z');
  }
  return out;
}

QString Timestamp::toString() const { return format(QLatin1Char(' ')); }

QString Timestamp::toIso8601() const { return format(QLatin1Char('T')); }

size_t qHash(const Timestamp& t, size_t seed) {
  return qHashMulti(seed, t.time().toMSecsSinceEpoch(), t.micros(), t.isUtc());
}

}  // namespace skiv
