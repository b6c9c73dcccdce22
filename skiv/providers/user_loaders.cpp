/*
 * Reads the signed-in user's profile and service tier, with one select each, filtered by the
 * user's id. Without a user, both functions call done before they return, with a default value and
 * no request. Otherwise done runs from the select's callback, with either the value or a failure.
 */
#include "skiv/backend/rest_client.h"
#include "skiv/providers/loaders.h"

namespace skiv {

void loadProfile(RestClient& rest, const UserState& user, Callback<UserProfile> done) {
  if (!user.user) {
    done(UserProfile::placeholder());
    return;
  }
  TableQuery query;
  query.table = QStringLiteral("profiles");
  query.eq(QStringLiteral("id"), user.user->id);
  rest.select(query, [done = std::move(done)](Result<QJsonArray> rows) {
    if (!rows) {
      done(rows.failure());
    } else if (rows->isEmpty()) {
      // An empty answer is an error here, whereas a user without a subscription row simply gets
      // tier 0.
      done(failure(QStringLiteral("no profile for the signed-in user")));
    } else {
      done(UserProfile::fromJson(rows->first().toObject()));
    }
  });
}

void loadServiceTier(RestClient& rest, const UserState& user, Callback<int> done) {
  if (!user.user) {
    done(0);
    return;
  }
  TableQuery query;
  query.table = QStringLiteral("subscriptions");
  query.select = QStringLiteral("service_tier");
  query.eq(QStringLiteral("id"), user.user->id);
  // Only the first row is read, so a row with a null tier counts only when no other row exists.
  query.order = QStringLiteral("service_tier.asc.nullslast");
  rest.select(query, [done = std::move(done)](Result<QJsonArray> rows) {
    if (!rows) {
      done(rows.failure());
      return;
    }
    if (rows->isEmpty()) {
      done(0);
      return;
    }
    const QJsonValue tier = rows->first().toObject().value(QLatin1String("service_tier"));
    bool ok = false;
    // The tier must arrive as text: " 2 " gives 2, but a JSON number 2 leaves ok false and ends as
    // a failure, as does empty text.
    const int value = tier.isString() ? tier.toString().trimmed().toInt(&ok, 10) : 0;
    if (!ok) {
      done(failure(QStringLiteral("service_tier is not the text of an integer: %1")
                       .arg(tier.isString() ? tier.toString().left(32) : QStringLiteral("not text"))));
      return;
    }
    done(value);
  });
}

}  // namespace skiv
