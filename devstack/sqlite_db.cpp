/*
 * Runs SQL over one SQLite connection and turns SQLite's result codes into Result and Status
 * values. SqliteDb opens the file and prepares statements; a Statement then takes its bindings in
 * order, is stepped row by row, and has its columns read while a row is current. Bind calls chain
 * and report nothing themselves: the first failure is kept and comes out of step().
 */
#include "devstack/sqlite_db.h"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvar::devstack {

Statement& Statement::bind(std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may be gone by the time
  // the statement is stepped.
  int rc = sqlite3_bind_text64(stmt_.get(), next_++, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bindFailure_.ok()) bindFailure_ = errorf("sqlite bind: {}", sqlite3_errstr(rc));
  return *this;
}

Statement& Statement::bind(int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), next_++, value);
  if (rc != SQLITE_OK && bindFailure_.ok()) bindFailure_ = errorf("sqlite bind: {}", sqlite3_errstr(rc));
  return *this;
}

Statement& Statement::bind(std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_.get(), next_++);
  if (rc != SQLITE_OK && bindFailure_.ok()) bindFailure_ = errorf("sqlite bind: {}", sqlite3_errstr(rc));
  return *this;
}

Statement& Statement::bind(const std::optional<std::string>& text) {
  return text ? bind(std::string_view(*text)) : bind(nullptr);
}

Result<bool> Statement::step() {
  // A statement with a failed binding is never executed; otherwise it would run with NULL in that
  // parameter.
  if (!bindFailure_.ok()) return bindFailure_.error();
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errorf("sqlite: {}", sqlite3_errmsg(sqlite3_db_handle(stmt_.get())));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row.ok()) return row.error();
    if (!*row) return success();
  }
}

std::string Statement::text(int column) const { return optionalText(column).value_or(""); }

std::optional<std::string> Statement::optionalText(int column) const {
  auto* data = sqlite3_column_text(stmt_.get(), column);
  if (!data) return std::nullopt;
  // The byte count is asked for after the text, since sqlite3_column_text may convert the value
  // first; using it keeps embedded NUL bytes.
  return std::string(reinterpret_cast<const char*>(data), sqlite3_column_bytes(stmt_.get(), column));
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

Result<SqliteDb> SqliteDb::open(const std::string& path) {
  // Create the file with owner-only permissions before SQLite opens it: it
  // holds the CA's private key and token hashes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("cannot open database {}: {}", path, std::strerror(errno));
  ::close(fd);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // Owned before the result is checked, because SQLite usually hands back a handle even when
  // opening fails, and that handle must be closed too.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return errorf("cannot open database {}: {}", path, raw ? sqlite3_errmsg(raw) : "out of memory");
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Result<Statement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled; scripts of several go through exec().
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return errorf("sqlite prepare: {}", sqlite3_errmsg(db_.get()));
  }
  return Statement(stmt);
}

Status SqliteDb::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return success();
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return errorf("sqlite: {}", text);
}

}  // namespace tolvar::devstack
