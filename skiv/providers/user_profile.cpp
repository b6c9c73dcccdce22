/*
 * Converts a profile row to a UserProfile and back under the same five keys, and builds the
 * profile used when nobody is signed in.
 */
#include "skiv/providers/user_profile.h"

#include "skiv/providers/row_reader.h"

namespace skiv {

Result<UserProfile> UserProfile::fromJson(const QJsonObject& row) {
  RowReader r(row, QStringLiteral("UserProfile"));
  UserProfile p;
  p.id = r.string("id");
  p.createdAt = r.timestamp("created_at");
  p.email = r.string("email");
  p.isSuperuser = r.boolean("is_superuser");
  p.mp = r.integer("mp");
  // A failed read does not stop the lines above, so p may be only partly filled. This one check
  // keeps such a profile from being returned.
  if (!r.ok()) return r.failure();
  return p;
}

QJsonObject UserProfile::toJson() const {
  return QJsonObject{{QStringLiteral("id"), id},
                     {QStringLiteral("created_at"), createdAt.toIso8601()},
                     {QStringLiteral("email"), email},
                     {QStringLiteral("is_superuser"), isSuperuser},
                     {QStringLiteral("mp"), mp}};
}

UserProfile UserProfile::placeholder() {
  UserProfile p;
  // This is local time, so its text form carries no "Z".
  p.createdAt = Timestamp(QDateTime::currentDateTime());
  return p;
}

}  // namespace skiv
