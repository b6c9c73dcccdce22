#pragma once

// A backend date-time. The backend writes microseconds and QDateTime keeps
// milliseconds, so the sub-millisecond part rides along beside it. Text with
// an offset becomes UTC; text without one is local time (as the backend's
// "timestamp without time zone" columns mean it).

#include <QDateTime>
#include <QString>

#include <optional>

namespace skiv {

class Timestamp {
 public:
  Timestamp() = default;
  // `micros` is the part below the millisecond, 0..999.
  explicit Timestamp(QDateTime time, int micros = 0) : time_(std::move(time)), micros_(micros) {}

  // ISO 8601: date, "T" or blank, time with optional fraction (up to six
  // digits are kept), then "Z", "+hh:mm", "+hhmm", "+hh" or nothing.
  static std::optional<Timestamp> parse(const QString& text);

  const QDateTime& time() const noexcept { return time_; }
  int micros() const noexcept { return micros_; }
  bool isUtc() const { return time_.timeSpec() == Qt::UTC; }
  Timestamp toUtc() const { return Timestamp(time_.toUTC(), micros_); }

  // "2024-05-01 12:30:45.123456Z": the text form of records. Microseconds
  // only when not zero; "Z" only for UTC.
  QString toString() const;
  // "2024-05-01T12:30:45.123456Z": the map and JSON forms.
  QString toIso8601() const;

  // Same instant, same precision and the same kind (UTC or local).
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.time_ == b.time_ && a.micros_ == b.micros_ && a.isUtc() == b.isUtc();
  }

 private:
  QString format(QChar separator) const;

  QDateTime time_;
  int micros_ = 0;
};

size_t qHash(const Timestamp& t, size_t seed = 0);

}  // namespace skiv
