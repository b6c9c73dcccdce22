#pragma once

// Typed reads of one backend row. The first missing or mistyped field is
// remembered and every later read is skipped, so a record's parser reads
// its fields in order and checks once at the end.

#include <QJsonObject>
#include <QString>

#include <optional>

#include "skiv/backend/result.h"
#include "skiv/providers/timestamp.h"

namespace skiv {

class RowReader {
 public:
  RowReader(const QJsonObject& row, QString record) : row_(row), record_(std::move(record)) {}

  QString string(const char* key);
  std::optional<QString> optionalString(const char* key);
  qint64 integer(const char* key);
  bool boolean(const char* key);
  Timestamp timestamp(const char* key);
  std::optional<Timestamp> optionalTimestamp(const char* key);

  bool ok() const { return !failure_.has_value(); }
  const Failure& failure() const { return *failure_; }

 private:
  QJsonValue field(const char* key);
  void fail(const char* key, const char* expected, const QJsonValue& got);

  const QJsonObject& row_;
  QString record_;
  std::optional<Failure> failure_;
};

}  // namespace skiv
