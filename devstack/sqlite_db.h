#pragma once

// A thin SQLite layer: one connection, prepared statements with bound
// parameters only (no text from a client ever becomes SQL), errors as values.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::devstack {

struct SqliteClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // Binds parameters ?1, ?2, ... in order of the calls.
  Statement& bind(std::string_view text);
  Statement& bind(int64_t value);
  Statement& bind(std::nullptr_t);
  Statement& bind(const std::optional<std::string>& text);
  Statement& bind(const std::string& text) { return bind(std::string_view(text)); }
  Statement& bind(const char* text) { return bind(std::string_view(text)); }
  Statement& bind(int value) { return bind(static_cast<int64_t>(value)); }
  Statement& bind(bool value) { return bind(static_cast<int64_t>(value ? 1 : 0)); }

  // True while a row is available; an error ends the iteration.
  Result<bool> step();
  // Runs to completion (for statements without rows).
  Status run();

  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;
  int64_t integer(int column) const;

 private:
  std::unique_ptr<sqlite3_stmt, SqliteFinalize> stmt_;
  int next_ = 1;
  Status bindFailure_;
};

class SqliteDb {
 public:
  // Opens (creating if missing) the database file; readable by its owner only.
  static Result<SqliteDb> open(const std::string& path);

  Result<Statement> prepare(std::string_view sql);
  // A prepared statement with `args` bound to ?1, ?2, ...
  template <typename... Args>
  Result<Statement> query(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (stmt.ok()) (stmt->bind(args), ...);
    return stmt;
  }
  // Runs a statement without rows.
  template <typename... Args>
  Status run(std::string_view sql, const Args&... args) {
    auto stmt = query(sql, args...);
    if (!stmt.ok()) return stmt.error();
    return stmt->run();
  }
  // Runs one or more statements without parameters (schema, pragmas).
  Status exec(const std::string& sql);
  int64_t changes() const { return sqlite3_changes64(db_.get()); }
  std::string lastError() const { return sqlite3_errmsg(db_.get()); }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, SqliteClose> db_;
};

}  // namespace tolvar::devstack
