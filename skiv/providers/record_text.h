#pragma once

// The text and JSON forms shared by the records: fields in declaration
// order, which QJsonObject (sorted by key) would not keep.

#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace skiv {

using Fields = QList<QPair<QString, QJsonValue>>;

// "Name(key: value, key: value)"; null prints as "null", booleans as
// "true"/"false", strings bare. Callers pass date-times as their text form.
QString recordText(const QString& name, const Fields& fields);

// {"key":value,...} in the given order.
QString orderedJson(const Fields& fields);

inline QJsonValue orNull(const std::optional<QString>& value) {
  return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

}  // namespace skiv
