/*
 * Keeps the devserver's records in SQLite: opening creates the tables, and each method then runs
 * one or two fixed statements with bound values. Single-row lookups go through queryOne and a read
 * function that takes columns by position, so a missing row comes back as an empty optional and
 * not as an error. Leases and sessions are never deleted here, only flagged inactive or closed. No
 * method starts a transaction, so steps that must succeed together belong inside
 * Store::transaction.
 */
#include "devstack/store.h"

#include "devstack/ids.h"

namespace tolvar::devstack {
namespace {

// Run on every open, so each statement must be harmless when repeated. IF NOT EXISTS leaves an
// existing table as it is, so a column added here does not reach a file made earlier. foreign_keys
// is a setting of the connection, not of the file, and has to be switched on each time. The
// partial index leases_active_host lets one host number have many past leases in a domain but only
// one active lease.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id),
  kind TEXT NOT NULL CHECK (kind IN ('user', 'anchor')), expires_ms INTEGER);
CREATE TABLE IF NOT EXISTS domains (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, region TEXT NOT NULL, is_public INTEGER NOT NULL,
  subnet TEXT NOT NULL, kelm_id TEXT NOT NULL, kelm_host TEXT NOT NULL, kelm_port INTEGER NOT NULL,
  created_at TEXT NOT NULL, UNIQUE (name, region));
CREATE TABLE IF NOT EXISTS anchors (
  id TEXT PRIMARY KEY, role TEXT NOT NULL CHECK (role IN ('skiv', 'portal')),
  user_id TEXT NOT NULL REFERENCES users(id), domain_id TEXT NOT NULL REFERENCES domains(id),
  name TEXT NOT NULL, tag TEXT, created_at TEXT NOT NULL, UNIQUE (domain_id, role, name));
CREATE TABLE IF NOT EXISTS leases (
  id TEXT PRIMARY KEY, anchor_id TEXT NOT NULL REFERENCES anchors(id), domain_id TEXT NOT NULL,
  user_id TEXT NOT NULL, host INTEGER NOT NULL, cidr TEXT NOT NULL, created_at TEXT NOT NULL,
  created_ms INTEGER NOT NULL, active INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS leases_active_host ON leases (domain_id, host) WHERE active = 1;
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, anchor_id TEXT NOT NULL, user_id TEXT NOT NULL, domain_id TEXT NOT NULL,
  kelm_id TEXT NOT NULL, lease_id TEXT NOT NULL, cidr TEXT NOT NULL, signature TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, renewed_ms INTEGER NOT NULL, open INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS local_networks (
  id TEXT PRIMARY KEY, portal_id TEXT NOT NULL REFERENCES anchors(id), subnet TEXT NOT NULL, tag TEXT,
  created_at TEXT NOT NULL, UNIQUE (portal_id, subnet));
CREATE TABLE IF NOT EXISTS ca (
  id INTEGER PRIMARY KEY CHECK (id = 1), cert_pem TEXT NOT NULL, key_pem TEXT NOT NULL);
)sql";

// These words must match the CHECK on tokens.kind, or inserting a token fails.
const char* kindText(TokenKind kind) { return kind == TokenKind::user ? "user" : "anchor"; }

// Runs a query expected to give at most one row, read by `read`.
template <typename T, typename Read>
Maybe<T> queryOne(Result<Statement> stmt, Read read) {
  // The statement is taken by value, so it is finalized on return and no read stays open on the
  // connection. A failed prepare passes through here, which lets callers nest the query call
  // directly.
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<T>();
  return std::optional<T>(read(*stmt));
}

// Column numbers follow the order of kDomainColumns; change the two together.
DomainRow readDomain(const Statement& s) {
  DomainRow d;
  d.id = s.text(0);
  d.name = s.text(1);
  d.region = s.text(2);
  d.isPublic = s.integer(3) != 0;
  d.subnet = s.text(4);
  d.kelmId = s.text(5);
  d.kelmHost = s.text(6);
  d.kelmPort = s.integer(7);
  d.createdAt = s.text(8);
  return d;
}
constexpr const char* kDomainColumns =
    "SELECT id, name, region, is_public, subnet, kelm_id, kelm_host, kelm_port, created_at FROM domains ";

// Positional twice over: the values must follow both kAnchorColumns and the field order of
// AnchorRow. The tag is read as optional to keep NULL apart from an empty string.
AnchorRow readAnchor(const Statement& s) {
  return AnchorRow{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.optionalText(5), s.text(6)};
}
constexpr const char* kAnchorColumns = "SELECT id, role, user_id, domain_id, name, tag, created_at FROM anchors ";

LeaseRow readLease(const Statement& s) {
  LeaseRow l;
  l.id = s.text(0);
  l.anchorId = s.text(1);
  l.domainId = s.text(2);
  l.userId = s.text(3);
  l.host = s.integer(4);
  l.cidr = s.text(5);
  l.createdAt = s.text(6);
  l.createdMs = s.integer(7);
  l.active = s.integer(8) != 0;
  return l;
}
constexpr const char* kLeaseColumns =
    "SELECT id, anchor_id, domain_id, user_id, host, cidr, created_at, created_ms, active FROM leases ";

// The matching column list is written out in sessionById.
SessionRow readSession(const Statement& s) {
  SessionRow r;
  r.id = s.text(0);
  r.anchorId = s.text(1);
  r.userId = s.text(2);
  r.domainId = s.text(3);
  r.kelmId = s.text(4);
  r.leaseId = s.text(5);
  r.cidr = s.text(6);
  r.signature = s.text(7);
  r.createdAt = s.text(8);
  r.updatedAt = s.text(9);
  r.renewedMs = s.integer(10);
  r.open = s.integer(11) != 0;
  return r;
}

}  // namespace

Result<Store> Store::open(const std::string& path) {
  auto db = SqliteDb::open(path);
  if (!db.ok()) return db.error();
  if (auto schema = db->exec(kSchema); !schema.ok()) return schema.error();
  return Store(std::move(*db));
}

// Returns the id of the existing user or of the one just added. Emails are compared exactly, so
// two spellings that differ in case are two users.
Result<std::string> Store::upsertUser(const std::string& email) {
  auto found = queryOne<std::string>(db_.query("SELECT id FROM users WHERE email = ?1", email),
                                     [](const Statement& s) { return s.text(0); });
  if (!found.ok()) return found.error();
  if (*found) return **found;
  std::string id = newUuid();
  if (auto added = db_.run("INSERT INTO users (id, email, created_at) VALUES (?1, ?2, ?3)", id, email,
                           rfc3339(nowMs()));
      !added.ok()) {
    return added.error();
  }
  return id;
}

// Adding a known hash again moves the token to the given user, kind and expiry instead of failing.
Status Store::addToken(const std::string& tokenHash, const std::string& userId, TokenKind kind,
                       std::optional<int64_t> expiresMs) {
  auto stmt = db_.query(
      "INSERT INTO tokens (hash, user_id, kind, expires_ms) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (hash) DO UPDATE SET user_id = excluded.user_id, kind = excluded.kind, "
      "expires_ms = excluded.expires_ms",
      tokenHash, userId, kindText(kind));
  if (!stmt.ok()) return stmt.error();
  // The query call has bound ?1 to ?3, so this binding lands on ?4. NULL means that the token does
  // not expire.
  if (expiresMs) {
    stmt->bind(*expiresMs);
  } else {
    stmt->bind(nullptr);
  }
  return stmt->run();
}

// The expiry is exclusive: a token with expires_ms 1000 is accepted at 999 and refused at 1000. An
// unknown hash, another kind and an expired token all give the same empty result.
Maybe<std::string> Store::userForToken(const std::string& tokenHash, TokenKind kind, int64_t nowMs) {
  return queryOne<std::string>(
      db_.query("SELECT user_id FROM tokens WHERE hash = ?1 AND kind = ?2 AND (expires_ms IS NULL OR expires_ms > ?3)",
                tokenHash, kindText(kind), nowMs),
      [](const Statement& s) { return s.text(0); });
}

Result<std::string> Store::upsertDomain(const DomainRow& d) {
  auto existing = findDomain(d.name, d.region);
  if (!existing.ok()) return existing.error();
  // An id already stored for this name and region wins over the one in `d`, so anchors that refer
  // to the domain stay attached. On such an update created_at keeps its first value.
  std::string id = *existing ? (*existing)->id : (d.id.empty() ? newUuid() : d.id);
  auto saved = db_.run(
      "INSERT INTO domains (id, name, region, is_public, subnet, kelm_id, kelm_host, kelm_port, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (id) DO UPDATE SET is_public = excluded.is_public, "
      "subnet = excluded.subnet, kelm_id = excluded.kelm_id, kelm_host = excluded.kelm_host, "
      "kelm_port = excluded.kelm_port",
      id, d.name, d.region, d.isPublic, d.subnet, d.kelmId, d.kelmHost, d.kelmPort, rfc3339(nowMs()));
  if (!saved.ok()) return saved.error();
  return id;
}

Maybe<DomainRow> Store::findDomain(const std::string& name, const std::string& region) {
  return queryOne<DomainRow>(db_.query(std::string(kDomainColumns) + "WHERE name = ?1 AND region = ?2", name, region),
                             readDomain);
}

Maybe<DomainRow> Store::domainById(const std::string& id) {
  return queryOne<DomainRow>(db_.query(std::string(kDomainColumns) + "WHERE id = ?1", id), readDomain);
}

Status Store::insertAnchor(const AnchorRow& a) {
  return db_.run(
      "INSERT INTO anchors (id, role, user_id, domain_id, name, tag, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      a.id, a.role, a.userId, a.domainId, a.name, a.tag, a.createdAt);
}

Maybe<AnchorRow> Store::findAnchor(const std::string& domainId, const std::string& role, const std::string& name) {
  return queryOne<AnchorRow>(
      db_.query(std::string(kAnchorColumns) + "WHERE domain_id = ?1 AND role = ?2 AND name = ?3", domainId, role, name),
      readAnchor);
}

Maybe<AnchorRow> Store::anchorById(const std::string& id) {
  return queryOne<AnchorRow>(db_.query(std::string(kAnchorColumns) + "WHERE id = ?1", id), readAnchor);
}

// The lease is stored as active whatever `l.active` says. The insert fails if the anchor does not
// exist or if another active lease in the domain has the same host.
Status Store::insertLease(const LeaseRow& l) {
  return db_.run(
      "INSERT INTO leases (id, anchor_id, domain_id, user_id, host, cidr, created_at, created_ms, active) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)",
      l.id, l.anchorId, l.domainId, l.userId, l.host, l.cidr, l.createdAt, l.createdMs);
}

Maybe<LeaseRow> Store::leaseById(const std::string& id) {
  return queryOne<LeaseRow>(db_.query(std::string(kLeaseColumns) + "WHERE id = ?1", id), readLease);
}

Maybe<LeaseRow> Store::activeLeaseOf(const std::string& anchorId) {
  return queryOne<LeaseRow>(db_.query(std::string(kLeaseColumns) + "WHERE anchor_id = ?1 AND active = 1", anchorId),
                            readLease);
}

// Hosts in ascending order, without released ones: with 2 and 5 active and 3 released, the result
// is 2, 5.
Result<std::vector<int64_t>> Store::activeHosts(const std::string& domainId) {
  auto stmt = db_.query("SELECT host FROM leases WHERE domain_id = ?1 AND active = 1 ORDER BY host", domainId);
  if (!stmt.ok()) return stmt.error();
  std::vector<int64_t> hosts;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return row.error();
    if (!*row) return hosts;
    hosts.push_back(stmt->integer(0));
  }
}

// Drops the row out of leases_active_host, so its host can be leased again. An unknown id changes
// nothing and still succeeds.
Status Store::deactivateLease(const std::string& id) {
  return db_.run("UPDATE leases SET active = 0 WHERE id = ?1", id);
}

// Stored as open whatever `r.open` says. The table declares no foreign keys, so the ids are not
// checked against the other tables.
Status Store::insertSession(const SessionRow& r) {
  return db_.run(
      "INSERT INTO sessions (id, anchor_id, user_id, domain_id, kelm_id, lease_id, cidr, signature, created_at, "
      "updated_at, renewed_ms, open) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1)",
      r.id, r.anchorId, r.userId, r.domainId, r.kelmId, r.leaseId, r.cidr, r.signature, r.createdAt, r.updatedAt,
      r.renewedMs);
}

Maybe<SessionRow> Store::sessionById(const std::string& id) {
  return queryOne<SessionRow>(
      db_.query("SELECT id, anchor_id, user_id, domain_id, kelm_id, lease_id, cidr, signature, created_at, "
                "updated_at, renewed_ms, open FROM sessions WHERE id = ?1",
                id),
      readSession);
}

// Does not reopen a closed session, and succeeds even if no row has this id.
Status Store::renewSession(const std::string& id, int64_t renewedMs, const std::string& updatedAt) {
  return db_.run("UPDATE sessions SET renewed_ms = ?2, updated_at = ?3 WHERE id = ?1", id, renewedMs, updatedAt);
}

// The lease stays active; expireStale releases it once it is old enough and no other open session
// uses it.
Status Store::closeSession(const std::string& id) { return db_.run("UPDATE sessions SET open = 0 WHERE id = ?1", id); }

// For a portal and subnet already present only the tag changes, to NULL if `n.tag` is empty; the
// stored id and created_at stay, and `n.id` is not used.
Status Store::upsertLocalNetwork(const LocalNetworkRow& n) {
  return db_.run(
      "INSERT INTO local_networks (id, portal_id, subnet, tag, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (portal_id, subnet) DO UPDATE SET tag = excluded.tag",
      n.id, n.portalId, n.subnet, n.tag, n.createdAt);
}

Result<std::vector<LocalNetworkRow>> Store::localNetworksOf(const std::string& portalId) {
  auto stmt = db_.query(
      "SELECT id, portal_id, subnet, tag, created_at FROM local_networks WHERE portal_id = ?1 ORDER BY rowid",
      portalId);
  if (!stmt.ok()) return stmt.error();
  std::vector<LocalNetworkRow> networks;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return row.error();
    if (!*row) return networks;
    networks.push_back({stmt->text(0), stmt->text(1), stmt->text(2), stmt->optionalText(3), stmt->text(4)});
  }
}

Maybe<std::pair<std::string, std::string>> Store::loadCa() {
  return queryOne<std::pair<std::string, std::string>>(
      db_.query("SELECT cert_pem, key_pem FROM ca WHERE id = 1"),
      [](const Statement& s) { return std::pair(s.text(0), s.text(1)); });
}

// A plain INSERT into the single row with id 1: a second call fails on the primary key, so a
// stored CA is not replaced.
Status Store::saveCa(const std::string& certPem, const std::string& keyPem) {
  return db_.run("INSERT INTO ca (id, cert_pem, key_pem) VALUES (1, ?1, ?2)", certPem, keyPem);
}

Status Store::expireStale(int64_t cutMs) {
  // Sessions go first because the lease update looks for open ones. With a cut of 1000, a session
  // renewed at 900 is closed here, and its lease created at 500 is then released in the same call;
  // in the reverse order the lease would wait for the next call.
  if (auto closed = db_.run("UPDATE sessions SET open = 0 WHERE open = 1 AND renewed_ms < ?1", cutMs); !closed.ok()) {
    return closed;
  }
  // The age test spares a new lease whose session has not been inserted yet. A lease created
  // exactly at `cutMs` is kept.
  return db_.run(
      "UPDATE leases SET active = 0 WHERE active = 1 AND created_ms < ?1 AND NOT EXISTS "
      "(SELECT 1 FROM sessions s WHERE s.lease_id = leases.id AND s.open = 1)",
      cutMs);
}

}  // namespace tolvar::devstack
