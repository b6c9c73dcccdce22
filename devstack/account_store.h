#pragma once

// The accounts backend's tables beside the API server's, in the same SQLite
// file: credentials and confirmation state, one-time codes, sign-in sessions
// with their refresh tokens, profiles, subscriptions and private-domain
// membership. Codes and refresh tokens are kept as SHA-256 hashes only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devstack/store.h"

namespace tolvar::devstack {

struct AccountRow {
  std::string userId, email, passwordHash, createdAt, updatedAt;
  std::optional<std::string> confirmedAt, confirmationSentAt, recoverySentAt, lastSignInAt;
  int64_t lastMailMs = 0;
};

struct CodeRow {
  std::string codeHash;
  int64_t expiresMs = 0;
  int64_t attempts = 0;
};

struct RefreshRow {
  std::string hash, sessionId, userId;
  std::optional<int64_t> revokedMs;
};

// One-time code kinds; the text is the "type" of the verify request.
enum class CodeType { signup, recovery };
const char* codeTypeText(CodeType type);

class AccountStore {
 public:
  explicit AccountStore(SqliteDb& db) : db_(db) {}

  Status ensureSchema();

  Maybe<AccountRow> accountByEmail(const std::string& email);
  Maybe<AccountRow> accountById(const std::string& userId);
  // Creates or replaces the credentials of an existing user.
  Status saveAccount(const std::string& userId, const std::string& passwordHash,
                     const std::optional<std::string>& confirmedAt);
  Status setPassword(const std::string& userId, const std::string& passwordHash);
  Status confirm(const std::string& userId, const std::string& at);
  Status markMailSent(const std::string& userId, CodeType type, const std::string& at, int64_t nowMs);
  Status markSignedIn(const std::string& userId, const std::string& at);

  Status saveCode(const std::string& userId, CodeType type, const std::string& codeHash, int64_t expiresMs);
  Maybe<CodeRow> codeOf(const std::string& userId, CodeType type);
  Status countFailedAttempt(const std::string& userId, CodeType type);
  Status deleteCode(const std::string& userId, CodeType type);

  Status insertSession(const std::string& sessionId, const std::string& userId, const std::string& createdAt);
  Result<bool> sessionExists(const std::string& sessionId);
  Status deleteSession(const std::string& sessionId);
  // Every session of the user, or every one but `keep`.
  Status deleteSessionsOf(const std::string& userId, const std::optional<std::string>& keep);

  Status insertRefreshToken(const std::string& hash, const std::string& sessionId,
                            const std::optional<std::string>& parentHash);
  Maybe<RefreshRow> refreshToken(const std::string& hash);
  Status revokeRefreshToken(const std::string& hash, int64_t nowMs);

  Maybe<std::string> emailOfUser(const std::string& userId);
  Status saveProfile(const std::string& userId, bool isSuperuser, int64_t mp);
  Status ensureProfile(const std::string& userId);
  Status replaceSubscriptions(const std::string& userId, const std::vector<std::optional<std::string>>& tiers);
  Status addMember(const std::string& domainId, const std::string& userId);
  Result<bool> isMember(const std::string& domainId, const std::string& userId);

 private:
  SqliteDb& db_;
};

}  // namespace tolvar::devstack
