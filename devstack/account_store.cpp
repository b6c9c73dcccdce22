/*
 * Keeps the sign-in state of users in the database: passwords, one-time codes, sessions and
 * refresh tokens, with profiles, subscriptions and domain memberships beside them. The tables
 * refer to users and domains, which are created elsewhere, and ensureSchema() has to run before
 * the other methods on a new database. Lookups go through queryOne, which tells a failed query
 * from a missing row. Rules such as keeping the first confirmation time sit in the SQL itself,
 * while judging expiry and attempt counts is left to the caller.
 */
#include "devstack/account_store.h"

#include "devstack/ids.h"

namespace tolvar::devstack {
namespace {

// IF NOT EXISTS makes a second run harmless, but also means that a column changed here does not
// reach a table that already exists. The key of one_time_codes allows one code per user and type.
// Deleting a session takes its refresh tokens along through ON DELETE CASCADE, where the
// connection enforces foreign keys. subscriptions has no key, so a user can hold several rows,
// even equal ones.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  user_id TEXT PRIMARY KEY REFERENCES users(id), password_hash TEXT NOT NULL,
  confirmed_at TEXT, confirmation_sent_at TEXT, recovery_sent_at TEXT, last_sign_in_at TEXT,
  updated_at TEXT NOT NULL, last_mail_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS one_time_codes (
  user_id TEXT NOT NULL REFERENCES users(id), type TEXT NOT NULL CHECK (type IN ('signup', 'recovery')),
  code_hash TEXT NOT NULL, expires_ms INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, type));
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  hash TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
  parent_hash TEXT, revoked_ms INTEGER);
CREATE INDEX IF NOT EXISTS refresh_tokens_session ON refresh_tokens (session_id);
CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY REFERENCES users(id), is_superuser INTEGER NOT NULL DEFAULT 0, mp INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS subscriptions (id TEXT NOT NULL REFERENCES users(id), service_tier TEXT);
CREATE TABLE IF NOT EXISTS domain_members (
  domain_id TEXT NOT NULL REFERENCES domains(id), user_id TEXT NOT NULL REFERENCES users(id),
  PRIMARY KEY (domain_id, user_id));
)sql";

// Three outcomes: an error, an empty optional when no row matches, or the value read from the
// first row; further rows are ignored. The statement ends with this call, so what `read` returns
// must not point into it.
template <typename T, typename Read>
Maybe<T> queryOne(Result<Statement> stmt, Read read) {
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<T>();
  return std::optional<T>(read(*stmt));
}

// readAccount takes these columns by position, so a change in their order has to be made in both.
// The join leaves out users without an accounts row, and the trailing space is needed because
// callers append their WHERE clause directly.
constexpr const char* kAccountColumns =
    "SELECT u.id, u.email, a.password_hash, u.created_at, a.updated_at, a.confirmed_at, a.confirmation_sent_at, "
    "a.recovery_sent_at, a.last_sign_in_at, a.last_mail_ms FROM accounts a JOIN users u ON u.id = a.user_id ";

// Columns 5 to 8 may be NULL and are read as optionals: an account that was never confirmed has no
// confirmedAt rather than an empty one.
AccountRow readAccount(const Statement& s) {
  AccountRow row;
  row.userId = s.text(0);
  row.email = s.text(1);
  row.passwordHash = s.text(2);
  row.createdAt = s.text(3);
  row.updatedAt = s.text(4);
  row.confirmedAt = s.optionalText(5);
  row.confirmationSentAt = s.optionalText(6);
  row.recoverySentAt = s.optionalText(7);
  row.lastSignInAt = s.optionalText(8);
  row.lastMailMs = s.integer(9);
  return row;
}

}  // namespace

// These words are stored as part of the code's key and must match the CHECK in the schema, or
// saveCode() fails.
const char* codeTypeText(CodeType type) { return type == CodeType::signup ? "signup" : "recovery"; }

Status AccountStore::ensureSchema() { return db_.exec(kSchema); }

// The address is bound as given; nothing here trims it or changes its case.
Maybe<AccountRow> AccountStore::accountByEmail(const std::string& email) {
  return queryOne<AccountRow>(db_.query(std::string(kAccountColumns) + "WHERE u.email = ?1", email), readAccount);
}

Maybe<AccountRow> AccountStore::accountById(const std::string& userId) {
  return queryOne<AccountRow>(db_.query(std::string(kAccountColumns) + "WHERE u.id = ?1", userId), readAccount);
}

// For an existing account this replaces the password but keeps the first confirmation time: with
// 10:00 stored, passing 12:00 leaves 10:00, and passing none does not undo it. Only an unconfirmed
// account takes the new value. Mail and sign-in times stay as they were.
Status AccountStore::saveAccount(const std::string& userId, const std::string& passwordHash,
                                 const std::optional<std::string>& confirmedAt) {
  auto stmt = db_.query(
      "INSERT INTO accounts (user_id, password_hash, confirmed_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (user_id) DO UPDATE SET password_hash = excluded.password_hash, "
      "confirmed_at = COALESCE(accounts.confirmed_at, excluded.confirmed_at), updated_at = excluded.updated_at",
      userId, passwordHash, confirmedAt, rfc3339(nowMs()));
  if (!stmt.ok()) return stmt.error();
  return stmt->run();
}

Status AccountStore::setPassword(const std::string& userId, const std::string& passwordHash) {
  return db_.run("UPDATE accounts SET password_hash = ?2, updated_at = ?3 WHERE user_id = ?1", userId, passwordHash,
                 rfc3339(nowMs()));
}

// Confirming again keeps the earlier confirmed_at and moves only updated_at.
Status AccountStore::confirm(const std::string& userId, const std::string& at) {
  return db_.run("UPDATE accounts SET confirmed_at = COALESCE(confirmed_at, ?2), updated_at = ?2 WHERE user_id = ?1",
                 userId, at);
}

// The type picks which timestamp is set, but last_mail_ms is shared, so a signup mail and a
// recovery mail both move the same clock.
Status AccountStore::markMailSent(const std::string& userId, CodeType type, const std::string& at, int64_t nowMs) {
  const char* sql = type == CodeType::signup
                        ? "UPDATE accounts SET confirmation_sent_at = ?2, last_mail_ms = ?3 WHERE user_id = ?1"
                        : "UPDATE accounts SET recovery_sent_at = ?2, last_mail_ms = ?3 WHERE user_id = ?1";
  return db_.run(sql, userId, at, nowMs);
}

Status AccountStore::markSignedIn(const std::string& userId, const std::string& at) {
  return db_.run("UPDATE accounts SET last_sign_in_at = ?2 WHERE user_id = ?1", userId, at);
}

// A new code overwrites the earlier one of the same type and starts again at zero attempts;
// without the reset it would inherit the failures of the code it replaces.
Status AccountStore::saveCode(const std::string& userId, CodeType type, const std::string& codeHash,
                              int64_t expiresMs) {
  return db_.run(
      "INSERT INTO one_time_codes (user_id, type, code_hash, expires_ms, attempts) VALUES (?1, ?2, ?3, ?4, 0) "
      "ON CONFLICT (user_id, type) DO UPDATE SET code_hash = excluded.code_hash, expires_ms = excluded.expires_ms, "
      "attempts = 0",
      userId, codeTypeText(type), codeHash, expiresMs);
}

// Expired codes and codes with many failed attempts are returned too; the caller compares expiry
// and attempts itself.
Maybe<CodeRow> AccountStore::codeOf(const std::string& userId, CodeType type) {
  return queryOne<CodeRow>(
      db_.query("SELECT code_hash, expires_ms, attempts FROM one_time_codes WHERE user_id = ?1 AND type = ?2", userId,
                codeTypeText(type)),
      [](const Statement& s) { return CodeRow{s.text(0), s.integer(1), s.integer(2)}; });
}

// The database does the addition, so two failures counted close together do not overwrite each
// other's result.
Status AccountStore::countFailedAttempt(const std::string& userId, CodeType type) {
  return db_.run("UPDATE one_time_codes SET attempts = attempts + 1 WHERE user_id = ?1 AND type = ?2", userId,
                 codeTypeText(type));
}

Status AccountStore::deleteCode(const std::string& userId, CodeType type) {
  return db_.run("DELETE FROM one_time_codes WHERE user_id = ?1 AND type = ?2", userId, codeTypeText(type));
}

Status AccountStore::insertSession(const std::string& sessionId, const std::string& userId,
                                   const std::string& createdAt) {
  return db_.run("INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?1, ?2, ?3)", sessionId, userId,
                 createdAt);
}

// The row's content does not matter: the answer is whether the optional holds a value, while a
// failed query stays an error instead of reading as "no session".
Result<bool> AccountStore::sessionExists(const std::string& sessionId) {
  auto found = queryOne<bool>(db_.query("SELECT 1 FROM auth_sessions WHERE id = ?1", sessionId),
                              [](const Statement&) { return true; });
  if (!found.ok()) return found.error();
  return found->has_value();
}

Status AccountStore::deleteSession(const std::string& sessionId) {
  return db_.run("DELETE FROM auth_sessions WHERE id = ?1", sessionId);
}

// Without `keep` every session of the user goes; with sessions A, B and C and `keep` B, A and C
// go. The IS NULL test is needed because comparing an id with NULL is never true, so nothing would
// be deleted.
Status AccountStore::deleteSessionsOf(const std::string& userId, const std::optional<std::string>& keep) {
  return db_.run("DELETE FROM auth_sessions WHERE user_id = ?1 AND (?2 IS NULL OR id <> ?2)", userId, keep);
}

Status AccountStore::insertRefreshToken(const std::string& hash, const std::string& sessionId,
                                        const std::optional<std::string>& parentHash) {
  return db_.run("INSERT INTO refresh_tokens (hash, session_id, parent_hash) VALUES (?1, ?2, ?3)", hash, sessionId,
                 parentHash);
}

// Revoked tokens are found as well, with revokedMs set, so the caller can tell a revoked token
// from an unknown one. The user comes from the session, as the token row does not store it.
Maybe<RefreshRow> AccountStore::refreshToken(const std::string& hash) {
  return queryOne<RefreshRow>(
      db_.query("SELECT r.hash, r.session_id, s.user_id, r.revoked_ms FROM refresh_tokens r "
                "JOIN auth_sessions s ON s.id = r.session_id WHERE r.hash = ?1",
                hash),
      [](const Statement& s) {
        RefreshRow row{s.text(0), s.text(1), s.text(2), std::nullopt};
        // NULL is tested before the number is read, so a token still in force keeps an empty
        // revokedMs.
        if (s.optionalText(3)) row.revokedMs = s.integer(3);
        return row;
      });
}

// The last condition keeps the first revocation time: a second call matches no row.
Status AccountStore::revokeRefreshToken(const std::string& hash, int64_t nowMs) {
  return db_.run("UPDATE refresh_tokens SET revoked_ms = ?2 WHERE hash = ?1 AND revoked_ms IS NULL", hash, nowMs);
}

Maybe<std::string> AccountStore::emailOfUser(const std::string& userId) {
  return queryOne<std::string>(db_.query("SELECT email FROM users WHERE id = ?1", userId),
                               [](const Statement& s) { return s.text(0); });
}

Status AccountStore::saveProfile(const std::string& userId, bool isSuperuser, int64_t mp) {
  return db_.run(
      "INSERT INTO profiles (id, is_superuser, mp) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (id) DO UPDATE SET is_superuser = excluded.is_superuser, mp = excluded.mp",
      userId, isSuperuser, mp);
}

// Unlike saveProfile(), this leaves an existing profile untouched; a new one gets the schema's
// defaults, zero for both columns.
Status AccountStore::ensureProfile(const std::string& userId) {
  return db_.run("INSERT INTO profiles (id) VALUES (?1) ON CONFLICT (id) DO NOTHING", userId);
}

// An empty list just clears the user's rows. A tier of none is stored as a row with NULL, which
// differs from having no row, and the first failed insert ends the loop.
Status AccountStore::replaceSubscriptions(const std::string& userId,
                                          const std::vector<std::optional<std::string>>& tiers) {
  if (auto cleared = db_.run("DELETE FROM subscriptions WHERE id = ?1", userId); !cleared.ok()) return cleared;
  for (const auto& tier : tiers) {
    if (auto added = db_.run("INSERT INTO subscriptions (id, service_tier) VALUES (?1, ?2)", userId, tier);
        !added.ok()) {
      return added;
    }
  }
  return success();
}

// The table's key covers both ids, so adding a member twice changes nothing and is no conflict
// error.
Status AccountStore::addMember(const std::string& domainId, const std::string& userId) {
  return db_.run("INSERT INTO domain_members (domain_id, user_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING", domainId,
                 userId);
}

Result<bool> AccountStore::isMember(const std::string& domainId, const std::string& userId) {
  auto found = queryOne<bool>(
      db_.query("SELECT 1 FROM domain_members WHERE domain_id = ?1 AND user_id = ?2", domainId, userId),
      [](const Statement&) { return true; });
  if (!found.ok()) return found.error();
  return found->has_value();
}

}  // namespace tolvar::devstack
