/*
 * Converts a domain between its backend row, its JSON and text forms and its hash, with one field
 * list behind all the output forms.
 */
#include "skiv/providers/domain.h"

#include "skiv/providers/record_text.h"
#include "skiv/providers/row_reader.h"

namespace skiv {

Result<Domain> Domain::fromMap(const QJsonObject& row) {
  RowReader r(row, QStringLiteral("Domain"));
  Domain d;
  d.id = r.string("id");
  d.createdAt = r.timestamp("created_at");
  d.kelmId = r.string("kelm_id");
  d.name = r.string("name");
  d.subnet = r.string("subnet");
  d.region = r.string("region");
  d.kelmHost = r.string("kelm_host");
  d.kelmPort = r.integer("kelm_port");
  // One check is enough: after the first bad field the reader keeps that failure and returns empty
  // values for the rest.
  if (!r.ok()) {
    return r.failure();
  }
  return d;
}

namespace {

// The caller passes the date as text because the forms differ: JSON and the map use UTC ISO 8601,
// toString() the timestamp's own text. The list order is the output order, except in toMap(),
// where QJsonObject sorts by key.
Fields fields(const Domain& d, QString createdAt) {
  return {
      {QStringLiteral("id"), d.id},
      {QStringLiteral("created_at"), createdAt},
      {QStringLiteral("kelm_id"), d.kelmId},
      {QStringLiteral("name"), d.name},
      {QStringLiteral("subnet"), d.subnet},
      {QStringLiteral("region"), d.region},
      {QStringLiteral("kelm_host"), d.kelmHost},
      {QStringLiteral("kelm_port"), d.kelmPort},
  };
}

}  // namespace

QJsonObject Domain::toMap() const {
  QJsonObject map;
  for (const auto& [key, value] : fields(*this, createdAt.toUtc().toIso8601())) {
    map.insert(key, value);
  }
  return map;
}

QString Domain::toJson() const { return orderedJson(fields(*this, createdAt.toUtc().toIso8601())); }

QString Domain::toString() const { return recordText(QStringLiteral("Domain"), fields(*this, createdAt.toString())); }

// Mixes the members that operator== compares, so equal domains hash alike.
size_t qHash(const Domain& d, size_t seed) {
  return qHashMulti(seed, d.id, d.createdAt, d.kelmId, d.name, d.subnet, d.region, d.kelmHost, d.kelmPort);
}

}  // namespace skiv
