#pragma once

// The devserver's state in one SQLite file: users and token hashes, domains,
// anchors, address leases, sessions, local networks and the CA. Callers
// serialise access (the service holds one lock across each request).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devstack/sqlite_db.h"
#include "tolvar/base/result.h"

namespace tolvar::devstack {

struct DomainRow {
  std::string id, name, region, subnet, kelmId, kelmHost, createdAt;
  int64_t kelmPort = 0;
  bool isPublic = false;
};

struct AnchorRow {
  std::string id, role, userId, domainId, name;
  std::optional<std::string> tag;
  std::string createdAt;
};

struct LeaseRow {
  std::string id, anchorId, domainId, userId, cidr, createdAt;
  int64_t host = 0;
  int64_t createdMs = 0;
  bool active = true;
};

struct SessionRow {
  std::string id, anchorId, userId, domainId, kelmId, leaseId, cidr, signature, createdAt, updatedAt;
  int64_t renewedMs = 0;
  bool open = true;
};

struct LocalNetworkRow {
  std::string id, portalId, subnet;
  std::optional<std::string> tag;
  std::string createdAt;
};

enum class TokenKind { user, anchor };

template <typename T>
using Maybe = Result<std::optional<T>>;

class Store {
 public:
  static Result<Store> open(const std::string& path);

  // BEGIN IMMEDIATE ... COMMIT around `body`; a failed body rolls back.
  template <typename Body>
  auto transaction(Body&& body) -> decltype(body()) {
    if (auto begun = db_.exec("BEGIN IMMEDIATE"); !begun.ok()) return begun.error();
    auto result = body();
    if (result.ok()) {
      if (auto committed = db_.exec("COMMIT"); !committed.ok()) {
        (void)db_.exec("ROLLBACK");
        return committed.error();
      }
    } else {
      (void)db_.exec("ROLLBACK");
    }
    return result;
  }

  // Users and tokens (tokens are kept as SHA-256 hashes, never in clear).
  Result<std::string> upsertUser(const std::string& email);
  Status addToken(const std::string& tokenHash, const std::string& userId, TokenKind kind,
                  std::optional<int64_t> expiresMs);
  Maybe<std::string> userForToken(const std::string& tokenHash, TokenKind kind, int64_t nowMs);

  Result<std::string> upsertDomain(const DomainRow& domain);
  Maybe<DomainRow> findDomain(const std::string& name, const std::string& region);
  Maybe<DomainRow> domainById(const std::string& id);

  Status insertAnchor(const AnchorRow& anchor);
  Maybe<AnchorRow> findAnchor(const std::string& domainId, const std::string& role, const std::string& name);
  Maybe<AnchorRow> anchorById(const std::string& id);

  Status insertLease(const LeaseRow& lease);
  Maybe<LeaseRow> leaseById(const std::string& id);
  Maybe<LeaseRow> activeLeaseOf(const std::string& anchorId);
  Result<std::vector<int64_t>> activeHosts(const std::string& domainId);
  Status deactivateLease(const std::string& id);

  Status insertSession(const SessionRow& session);
  Maybe<SessionRow> sessionById(const std::string& id);
  Status renewSession(const std::string& id, int64_t renewedMs, const std::string& updatedAt);
  Status closeSession(const std::string& id);

  Status upsertLocalNetwork(const LocalNetworkRow& network);
  Result<std::vector<LocalNetworkRow>> localNetworksOf(const std::string& portalId);

  // The CA's certificate and key, once made.
  Maybe<std::pair<std::string, std::string>> loadCa();
  Status saveCa(const std::string& certPem, const std::string& keyPem);

  // Closes sessions not renewed since `cutMs` and releases every lease older
  // than `cutMs` that no open session holds.
  Status expireStale(int64_t cutMs);

  // For the other services' tables in the same file (accounts, views);
  // the same lock rules apply.
  SqliteDb& db() { return db_; }

 private:
  explicit Store(SqliteDb db) : db_(std::move(db)) {}
  SqliteDb db_;
};

}  // namespace tolvar::devstack
