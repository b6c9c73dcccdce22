/*
 * Answers a REST read by compiling its parameters into one SELECT over a catalog view and turning
 * the rows into JSON. read() resolves the view, takes the caller from the bearer token, lets
 * planSelect, planOrder and planFilter fill a Plan, then binds and runs the query under the shared
 * mutex. Each plan function returns an answer when it refuses a parameter and nullopt when it
 * accepts it, so the first refusal ends the read before the query is built.
 */
#include "devstack/rest_views.h"

#include <nlohmann/json.hpp>

#include "devstack/access_token.h"
#include "devstack/auth_json.h"
#include "devstack/ids.h"
#include "devstack/rest_catalog.h"
#include "tolvar/log/logger.h"

namespace tolvar::devstack {
namespace {

using nlohmann::json;

// Bounds a query's size: the GUI sends one filter and one order at most.
constexpr size_t kMaxTerms = 16;

RestAnswer failure(int status, const char* code, const std::string& message, json details = nullptr,
                   json hint = nullptr) {
  json body{{"code", code}, {"details", std::move(details)}, {"hint", std::move(hint)}, {"message", message}};
  // Messages quote request text cut at 64 bytes, which can split a UTF-8 character; the replace
  // handler keeps dump() from throwing on it.
  return {status, body.dump(-1, ' ', false, json::error_handler_t::replace), ""};
}

const ViewColumn* columnOf(const ViewDef& view, std::string_view name) {
  for (const auto& column : view.columns) {
    if (name == column.name) return &column;
  }
  return nullptr;
}

RestAnswer noColumn(const ViewDef& view, std::string_view name) {
  return failure(400, "42703", fmt::format("column {}.{} does not exist", view.name, name.substr(0, 64)));
}

// Returns at least one part, so callers may use parts[0]: "" gives one empty part, and "a,,b"
// gives "a", "" and "b". On the last part end is npos, and substr clamps the count to what is
// left.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The parts of a read that become SQL: only names out of the view's column
// list and fixed keywords; values are collected for binding.
struct Plan {
  std::vector<const ViewColumn*> columns;
  std::string where, orderBy;
  std::vector<std::string> values;
};

std::optional<RestAnswer> planSelect(const ViewDef& view, std::string_view select, Plan& plan) {
  for (auto name : split(select, ',')) {
    if (name == "*") {
      for (const auto& column : view.columns) plan.columns.push_back(&column);
    } else if (const auto* column = columnOf(view, name)) {
      plan.columns.push_back(column);
    } else {
      return noColumn(view, name);
    }
  }
  return std::nullopt;
}

// "created_at.desc.nullslast" becomes v."created_at" DESC NULLS LAST, followed by a comma after
// which read() puts v._ord. Direction and null placement may come in either order, and a later one
// of the same sort wins.
std::optional<RestAnswer> planOrder(const ViewDef& view, std::string_view order, Plan& plan) {
  for (auto term : split(order, ',')) {
    auto parts = split(term, '.');
    const auto* column = columnOf(view, parts[0]);
    if (!column) return noColumn(view, parts[0]);
    std::string direction = " ASC", nulls;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "asc" || parts[i] == "desc") {
        direction = parts[i] == "asc" ? " ASC" : " DESC";
      } else if (parts[i] == "nullsfirst" || parts[i] == "nullslast") {
        nulls = parts[i] == "nullsfirst" ? " NULLS FIRST" : " NULLS LAST";
      } else {
        return failure(400, "PGRST100", "\"failed to parse order (" + std::string(term.substr(0, 64)) + ")\"");
      }
    }
    plan.orderBy += std::string("v.\"") + column->name + "\"" + direction + nulls + ", ";
  }
  return std::nullopt;
}

std::optional<RestAnswer> planFilter(const ViewDef& view, const std::string& key, const std::string& value,
                                     Plan& plan) {
  const auto* column = columnOf(view, key);
  if (!column) return noColumn(view, key);
  // Only the first "eq." is an operator: "eq.eq.5" matches the text "eq.5".
  if (value.rfind("eq.", 0) != 0) {
    return failure(400, "PGRST100", "\"failed to parse filter (" + value.substr(0, 64) + ")\"",
                   "the devserver serves eq filters only");
  }
  plan.values.push_back(value.substr(3));
  // ?1 and ?2 belong to the "me" row, so the first filter value, once pushed, makes the size 1 and
  // gets ?3. The values must be bound in the order they were pushed.
  plan.where += fmt::format(" AND v.\"{}\" = ?{}", column->name, plan.values.size() + 2);
  return std::nullopt;
}

json cell(const Statement& row, int index, ColumnKind kind) {
  // NULL is tested before the kind, so that it is sent as null from an integer or boolean column
  // too.
  auto text = row.optionalText(index);
  if (!text) return nullptr;
  switch (kind) {
    case ColumnKind::integer:
      return row.integer(index);
    case ColumnKind::boolean:
      return row.integer(index) != 0;
    case ColumnKind::time:
      return withOffset(*text);
    case ColumnKind::text:
      break;
  }
  return *text;
}

}  // namespace

RestAnswer RestViews::read(const RestQuery& query) {
  if (!query.profile.empty() && query.profile != "public") {
    return failure(406, "PGRST106", "The schema must be one of the following: public");
  }
  const ViewDef* view = findView(query.view);
  if (!view) {
    return failure(404, "PGRST205",
                   "Could not find the table 'public." + query.view.substr(0, 64) + "' in the schema cache");
  }
  std::optional<std::string> userId;
  if (!query.bearer.empty()) {
    auto claims = verifyBearer(jwt_, query.bearer, nowMs() / 1000);
    if (!claims.ok()) {
      return claims.error().code() == Errc::timeout ? failure(401, "PGRST303", "JWT expired")
                                                    : failure(401, "PGRST301", claims.error().text());
    }
    // A valid anonymous key leaves userId empty, like a request with no bearer, and "me" then
    // holds a NULL user. A bearer that fails verification is refused above, not treated as
    // anonymous.
    if (claims->signedIn()) userId = claims->userId;
  }

  Plan plan;
  bool selected = false;
  if (query.params.size() > kMaxTerms) return failure(400, "PGRST100", "too many query parameters");
  for (const auto& [key, value] : query.params) {
    std::optional<RestAnswer> refused;
    if (key == "select") {
      refused = planSelect(*view, value, plan);
      selected = true;
    } else if (key == "order") {
      refused = planOrder(*view, value, plan);
    } else {
      refused = planFilter(*view, key, value, plan);
    }
    if (refused) return *refused;
  }
  if (!selected) (void)planSelect(*view, "*", plan);

  std::string sql = "WITH me(user_id, cut) AS (SELECT ?1, ?2) SELECT ";
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    sql += (i ? ", v.\"" : "v.\"") + std::string(plan.columns[i]->name) + "\"";
  }
  // "WHERE 1 = 1" lets each filter start with AND. v._ord settles ties after the requested order,
  // or gives the whole order if none was requested.
  sql += " FROM (" + std::string(view->sql) + ") AS v WHERE 1 = 1" + plan.where + " ORDER BY " + plan.orderBy +
         "v._ord";

  // The lock is held until the last row has been read, because the rows are stepped from the
  // shared store.
  std::lock_guard lock(mutex_);
  auto stmt = store_.db().query(sql, userId, nowMs() - sessionTtl_.count());
  if (!stmt.ok()) return failure(500, "XX000", "query failed");
  for (const auto& value : plan.values) stmt->bind(value);
  json rows = json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) {
      log::error("Devserver read of {} failed: {}", view->name, row.error());
      return failure(500, "XX000", "query failed");
    }
    if (!*row) break;
    json object = json::object();
    // The SELECT list was built from plan.columns in this order, so index i is the same column in
    // both.
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      object[plan.columns[i]->name] = cell(*stmt, static_cast<int>(i), plan.columns[i]->kind);
    }
    rows.push_back(std::move(object));
  }
  std::string range = rows.empty() ? "*/*" : fmt::format("0-{}/*", rows.size() - 1);
  return {200, rows.dump(-1, ' ', false, json::error_handler_t::replace), range};
}

}  // namespace tolvar::devstack
