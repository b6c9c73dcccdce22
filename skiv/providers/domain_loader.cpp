/*
 * Reads one of the two domain tables and turns its rows into records, answering with the full list
 * or the first failure.
 */
#include "skiv/backend/rest_client.h"
#include "skiv/providers/loaders.h"

namespace skiv {

void loadDomains(RestClient& rest, bool isPublic, Callback<QList<Domain>> done) {
  TableQuery query;
  query.table = isPublic ? QStringLiteral("public_domains") : QStringLiteral("private_domains");
  rest.select(query, [done = std::move(done)](Result<QJsonArray> rows) {
    if (!rows) {
      done(rows.failure());
      return;
    }
    QList<Domain> domains;
    domains.reserve(rows->size());
    for (const QJsonValue& row : *rows) {
      // An element that is not an object becomes an empty one, so it fails on its missing "id".
      auto domain = Domain::fromMap(row.toObject());
      if (!domain) {
        done(domain.failure());
        return;
      }
      domains.append(std::move(domain).value());
    }
    done(std::move(domains));
  });
}

}  // namespace skiv
