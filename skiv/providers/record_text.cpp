/*
 * Writes a field list as readable text or as JSON by walking it in order, so the output keeps the
 * order the caller chose.
 */
#include "skiv/providers/record_text.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace skiv {

namespace {

// Strings come out bare and unescaped here, so this form is for reading and cannot be parsed back
// reliably.
QString plain(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: return QStringLiteral("null");
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: return QString::number(value.toInteger());
    case QJsonValue::String: return value.toString();
    default: break;
  }
  return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// QJsonDocument takes only an array or object at the top, so the value is wrapped in an array and
// the brackets are cut off again: ["a"] becomes "a", with its quotes and escapes.
QString encoded(const QJsonValue& value) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

}  // namespace

QString recordText(const QString& name, const Fields& fields) {
  QString out = name + QLatin1Char('(');
  for (qsizetype i = 0; i < fields.size(); ++i) {
    if (i > 0) out += QStringLiteral(", ");
    out += fields[i].first + QStringLiteral(": ") + plain(fields[i].second);
  }
  return out + QLatin1Char(')');
}

QString orderedJson(const Fields& fields) {
  QString out = QStringLiteral("{");
  for (qsizetype i = 0; i < fields.size(); ++i) {
    if (i > 0) out += QLatin1Char(',');
    // Keys are encoded too, which quotes and escapes them.
    out += encoded(fields[i].first) + QLatin1Char(':') + encoded(fields[i].second);
  }
  return out + QLatin1Char('}');
}

}  // namespace skiv
