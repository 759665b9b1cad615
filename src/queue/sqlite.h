// Owners for SQLite handles and a few helpers for the task journal.
//
//   queue::sqlite::Db db = ...;                       // sqlite3_close_v2 on scope exit
//   queue::sqlite::Stmt st = queue::sqlite::prepare(db.get(), "SELECT ...");
//   if (!st) return st.error();
//   sqlite3_bind_int64(st->get(), 1, seq);            // sqlite3_finalize on scope exit
//
// Errors carry SQLite's own text ("disk I/O error", "file is not a database")
// prefixed with what the journal was doing.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/c_handle.h"
#include "util/result.h"

namespace queue::sqlite {

using Db = util::CHandle<sqlite3, sqlite3_close_v2>;
using StmtPtr = util::CHandle<sqlite3_stmt, sqlite3_finalize>;

// "<what>: <SQLite's message for db's last error>", with SQLite's extended
// result code as the error's code.
util::Error lastError(sqlite3* db, std::string_view what);

// Opens `path` with `flags` (SQLITE_OPEN_*); the connection is owned even
// when opening fails, so that its error text can be read and it is closed.
[[nodiscard]] util::Result<Db> open(const std::string& path, int flags);

// Runs one or more statements that return no rows.
[[nodiscard]] util::Status exec(sqlite3* db, const char* sql);

[[nodiscard]] util::Result<StmtPtr> prepare(sqlite3* db, std::string_view sql);

// Binds a text parameter (1-based); SQLite copies it.
void bindText(sqlite3_stmt* st, int index, std::string_view text);

// Column `i` of the current row as text ("" for NULL).
std::string columnText(sqlite3_stmt* st, int i);

// Steps a statement that returns no rows and resets it for the next use.
[[nodiscard]] util::Status run(sqlite3* db, sqlite3_stmt* st, std::string_view what);

// Resets a statement on every way out of a scope that steps it.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* st) : st_(st) {}
  ~ResetOnExit() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* st_;
};

}  // namespace queue::sqlite
