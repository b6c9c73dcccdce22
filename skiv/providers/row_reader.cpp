/*
 * Reads typed fields from one JSON row and remembers the first failure. Once a read has failed,
 * later ones return empty values without looking at the row, so a caller can read all fields in
 * sequence and check ok() once at the end. Values read before that check must not be used if it
 * fails.
 */
#include "skiv/providers/row_reader.h"

#include <cmath>

namespace skiv {

namespace {

const char* typeName(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "a boolean";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "a string";
    case QJsonValue::Array: return "an array";
    case QJsonValue::Object: return "an object";
    case QJsonValue::Undefined: break;
  }
  return "nothing";
}

}  // namespace

void RowReader::fail(const char* key, const char* expected, const QJsonValue& got) {
  // The first failure wins. A port sent as text gives: Domain: "kelm_port" must be an integer, got
  // a string.
  if (failure_) return;
  failure_ = skiv::failure(QStringLiteral("%1: \"%2\" must be %3, got %4")
                               .arg(record_, QLatin1String(key), QLatin1String(expected),
                                    QLatin1String(got.isUndefined() ? "no value" : typeName(got))));
}

QJsonValue RowReader::field(const char* key) {
  return failure_ ? QJsonValue(QJsonValue::Undefined) : row_.value(QLatin1String(key));
}

QString RowReader::string(const char* key) {
  if (failure_) return {};
  const QJsonValue v = field(key);
  if (!v.isString()) {
    fail(key, "a string", v);
    return {};
  }
  return v.toString();
}

std::optional<QString> RowReader::optionalString(const char* key) {
  if (failure_) return std::nullopt;
  const QJsonValue v = field(key);
  // A missing key and an explicit null both mean none; any other type than a string is a failure.
  if (v.isNull() || v.isUndefined()) return std::nullopt;
  if (!v.isString()) {
    fail(key, "a string or null", v);
    return std::nullopt;
  }
  return v.toString();
}

qint64 RowReader::integer(const char* key) {
  if (failure_) return 0;
  const QJsonValue v = field(key);
  const double d = v.toDouble();
  if (!v.isDouble() || std::trunc(d) != d || std::fabs(d) > 9.0e15) {
    fail(key, "an integer", v);
    return 0;
  }
  return static_cast<qint64>(d);
}

bool RowReader::boolean(const char* key) {
  if (failure_) return false;
  const QJsonValue v = field(key);
  if (!v.isBool()) {
    fail(key, "a boolean", v);
    return false;
  }
  return v.toBool();
}

Timestamp RowReader::timestamp(const char* key) {
  if (failure_) return {};
  const QJsonValue v = field(key);
  if (!v.isString()) {
    fail(key, "an ISO 8601 date-time", v);
    return {};
  }
  auto parsed = Timestamp::parse(v.toString());
  if (!parsed) {
    // Set directly because the wording differs from fail(); the check at the top ensures that no
    // earlier failure is overwritten. Only the first 64 characters of the bad text are quoted.
    failure_ = skiv::failure(QStringLiteral("%1: \"%2\" is not an ISO 8601 date-time: %3")
                                 .arg(record_, QLatin1String(key), v.toString().left(64)));
    return {};
  }
  return *parsed;
}

std::optional<Timestamp> RowReader::optionalTimestamp(const char* key) {
  if (failure_) return std::nullopt;
  const QJsonValue v = field(key);
  if (v.isNull() || v.isUndefined()) return std::nullopt;
  // Reads the field again, so a present but bad value fails with the same messages as a required
  // one.
  return timestamp(key);
}

}  // namespace skiv
