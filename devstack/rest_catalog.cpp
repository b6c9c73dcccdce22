/*
 * Holds a fixed table of read-only queries, one for each name the REST interface serves, and looks
 * them up by name. Macros paste the shared SELECT parts together at compile time, so the public
 * and private variants of a node view differ only in a literal. The queries do not run on their
 * own: RestViews::read wraps the chosen one as a subquery and supplies the "me" row from which
 * they take the caller and the cut.
 */
#include "devstack/rest_catalog.h"

#include <array>

namespace tolvar::devstack {
namespace {

using K = ColumnKind;

// These column lists are copied into kViews when it is initialised, so they must stay defined
// above it in this file. Their order is the order in which "*" expands.
const std::vector<ViewColumn> kDomainColumns{{"id", K::text},      {"created_at", K::time}, {"kelm_id", K::text},
                                             {"name", K::text},    {"subnet", K::text},     {"region", K::text},
                                             {"kelm_host", K::text}, {"kelm_port", K::integer}};
const std::vector<ViewColumn> kPortalColumns{{"id", K::text},     {"user_id", K::text}, {"domain_id", K::text},
                                             {"name", K::text},   {"tag", K::text},     {"domain", K::text},
                                             {"region", K::text}, {"subnet", K::text}};
const std::vector<ViewColumn> kSkivColumns{{"id", K::text},     {"user_id", K::text}, {"domain_id", K::text},
                                           {"name", K::text},   {"domain", K::text},  {"region", K::text},
                                           {"subnet", K::text}};
const std::vector<ViewColumn> kSessionColumns{
    {"id", K::text}, {"cidr", K::text}, {"signature", K::text}, {"updated_at", K::time}};

#define DOMAINS "SELECT id, created_at, kelm_id, name, subnet, region, kelm_host, kelm_port, rowid AS _ord FROM domains d "
// Both arguments must be string literals, as they are joined to the SQL text. For an anonymous
// caller the user_id comparison is with NULL, which is true for no row, so the result is empty.
// The text ends inside the WHERE clause so that LIVE_NODES can append a condition.
#define NODES(role, isPublic)                                                                                 \
  "SELECT a.id, a.user_id, a.domain_id, a.name, a.tag, d.name AS domain, d.region, d.subnet, a.rowid AS _ord " \
  "FROM anchors a JOIN domains d ON d.id = a.domain_id WHERE a.role = '" role "' AND d.is_public = " isPublic \
  " AND a.user_id = (SELECT user_id FROM me)"
// A node's session is live while open and renewed within the TTL; its row
// carries the node's id, which is what the details rows are matched on.
#define LIVE_SESSION "s.open = 1 AND s.renewed_ms >= (SELECT cut FROM me)"
#define LIVE_NODES(role, isPublic) \
  NODES(role, isPublic) " AND EXISTS (SELECT 1 FROM sessions s WHERE s.anchor_id = a.id AND " LIVE_SESSION ")"
// Gives one row per live session, not per node, so a node with two live sessions appears twice
// under the same id.
#define SESSIONS(role, isPublic)                                                                                 \
  "SELECT a.id, s.cidr, s.signature, s.updated_at, s.rowid AS _ord FROM sessions s "                            \
  "JOIN anchors a ON a.id = s.anchor_id JOIN domains d ON d.id = a.domain_id WHERE a.role = '" role              \
  "' AND d.is_public = " isPublic " AND a.user_id = (SELECT user_id FROM me) AND " LIVE_SESSION

// Each query must yield every column of its list under that same name, because the reader selects
// them by name from the subquery.
const std::array<ViewDef, 12> kViews{{
    {"public_domains", DOMAINS "WHERE is_public = 1", kDomainColumns},
    {"private_domains",
     DOMAINS "WHERE is_public = 0 AND EXISTS (SELECT 1 FROM domain_members m WHERE m.domain_id = d.id "
             "AND m.user_id = (SELECT user_id FROM me))",
     kDomainColumns},
    {"public_portal_details", NODES("portal", "1"), kPortalColumns},
    {"private_portal_details", NODES("portal", "0"), kPortalColumns},
    {"public_portal_sessions", SESSIONS("portal", "1"), kSessionColumns},
    {"private_portal_sessions", SESSIONS("portal", "0"), kSessionColumns},
    {"public_skiv_details", LIVE_NODES("skiv", "1"), kSkivColumns},
    {"private_skiv_details", LIVE_NODES("skiv", "0"), kSkivColumns},
    {"public_skiv_sessions", SESSIONS("skiv", "1"), kSessionColumns},
    {"private_skiv_sessions", SESSIONS("skiv", "0"), kSessionColumns},
    {"profiles",
     "SELECT u.id, u.created_at, u.email, COALESCE(p.is_superuser, 0) AS is_superuser, COALESCE(p.mp, 0) AS mp, "
     "u.rowid AS _ord FROM users u LEFT JOIN profiles p ON p.id = u.id WHERE u.id = (SELECT user_id FROM me)",
     {{"id", K::text}, {"created_at", K::time}, {"email", K::text}, {"is_superuser", K::boolean}, {"mp", K::integer}}},
    {"subscriptions",
     "SELECT id, service_tier, rowid AS _ord FROM subscriptions WHERE id = (SELECT user_id FROM me)",
     {{"id", K::text}, {"service_tier", K::text}}},
}};

#undef DOMAINS
#undef NODES
#undef LIVE_SESSION
#undef LIVE_NODES
#undef SESSIONS

}  // namespace

// The pointer stays valid for the whole run, as kViews is constant and static.
const ViewDef* findView(std::string_view name) {
  for (const auto& view : kViews) {
    if (name == view.name) return &view;
  }
  return nullptr;
}

}  // namespace tolvar::devstack
