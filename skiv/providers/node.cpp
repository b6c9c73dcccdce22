/*
 * Holds the shared work behind Portal and Skiv, which pass in their record name and whether they
 * read a tag. A node starts offline from its details row, and withSession() then returns a copy
 * completed from a session row. The output forms go through one field list, and the hash covers
 * the same members as operator==.
 */
#include "skiv/providers/node.h"

#include <QHashFunctions>

#include "skiv/providers/record_text.h"
#include "skiv/providers/row_reader.h"

namespace skiv::node_detail {

namespace {

// This overload hides skiv::orNull inside the namespace, which is why fields() qualifies its calls
// for the string members.
QJsonValue orNull(const std::optional<Timestamp>& t, bool text) {
  if (!t) return QJsonValue(QJsonValue::Null);
  return text ? t->toString() : t->toUtc().toIso8601();
}

Fields fields(const NodeFields& n, bool text) {
  return {
      {QStringLiteral("id"), n.id},
      {QStringLiteral("user_id"), n.userId},
      {QStringLiteral("domain_id"), n.domainId},
      {QStringLiteral("name"), n.name},
      {QStringLiteral("tag"), skiv::orNull(n.tag)},
      {QStringLiteral("domain"), n.domain},
      {QStringLiteral("region"), n.region},
      {QStringLiteral("subnet"), n.subnet},
      {QStringLiteral("cidr"), skiv::orNull(n.cidr)},
      {QStringLiteral("signature"), skiv::orNull(n.signature)},
      {QStringLiteral("updated_at"), orNull(n.updatedAt, text)},
      {QStringLiteral("online"), n.online},
  };
}

}  // namespace

Result<NodeFields> fromDetails(const QJsonObject& row, const char* record, bool readTag) {
  RowReader r(row, QLatin1String(record));
  NodeFields n;
  n.id = r.string("id");
  n.userId = r.string("user_id");
  n.domainId = r.string("domain_id");
  n.name = r.string("name");
  // Without readTag the column is not even looked at, so a tag of the wrong type cannot fail the
  // row.
  if (readTag) n.tag = r.optionalString("tag");
  n.domain = r.string("domain");
  n.region = r.string("region");
  n.subnet = r.string("subnet");
  if (!r.ok()) return r.failure();
  return n;
}

// Works on its own copy, so the caller's node stays as it was if the session row is bad. Failures
// are labelled with the record, as in "Portal session".
Result<NodeFields> withSession(NodeFields node, const QJsonObject& session, const char* record) {
  RowReader r(session, QStringLiteral("%1 session").arg(QLatin1String(record)));
  node.cidr = r.optionalString("cidr");
  node.signature = r.optionalString("signature");
  node.updatedAt = r.timestamp("updated_at");
  if (!r.ok()) return r.failure();
  // Set only after the row has passed, so online also implies that updatedAt is present; cidr and
  // signature may still be none.
  node.online = true;
  return node;
}

QJsonObject toMap(const NodeFields& node) {
  QJsonObject map;
  for (const auto& [key, value] : fields(node, false)) {
    map.insert(key, value);
  }
  return map;
}

QString toJson(const NodeFields& node) { return orderedJson(fields(node, false)); }

QString toString(const NodeFields& node, const char* record) {
  return recordText(QLatin1String(record), fields(node, true));
}

size_t hash(const NodeFields& n, size_t seed) {
  // value_or() maps both none and an empty string to the same text, so has_value() is mixed in as
  // well to tell them apart, as operator== does.
  seed = qHashMulti(seed, n.id, n.userId, n.domainId, n.name, n.tag.value_or(QString()), n.tag.has_value());
  seed = qHashMulti(seed, n.domain, n.region, n.subnet, n.cidr.value_or(QString()), n.cidr.has_value());
  seed = qHashMulti(seed, n.signature.value_or(QString()), n.signature.has_value(), n.online);
  return n.updatedAt ? qHashMulti(seed, *n.updatedAt) : qHashMulti(seed, 0);
}

}  // namespace skiv::node_detail
