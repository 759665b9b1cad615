// SQLite owners and helpers.
#include "queue/sqlite.h"

namespace queue::sqlite {

util::Error lastError(sqlite3* db, std::string_view what) {
  std::string text(what);
  // db is null only when sqlite3_open_v2 could not allocate a connection, hence "out of memory"
  // and SQLITE_NOMEM.
  text.append(": ").append(db ? sqlite3_errmsg(db) : "out of memory");
  return util::Error(db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM, std::move(text));
}

util::Result<Db> open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before rc is checked, so a failed connection still gets closed.
  Db db(raw);
  if (rc != SQLITE_OK) return lastError(db.get(), "open " + path);
  // Extended codes tell a torn file from a missing one in the error texts.
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

util::Status exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return util::Status();
  // err can be null; the connection's own message is used then.
  std::string text = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return util::Error(std::move(text));
}

util::Result<StmtPtr> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // SQLITE_PREPARE_PERSISTENT hints that the statement is kept and reused.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                         nullptr) != SQLITE_OK) {
    return lastError(db, "prepare");
  }
  return StmtPtr(raw);
}

void bindText(sqlite3_stmt* st, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, and the size is passed, so text may be temporary
  // and need not end in a null byte.
  sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string columnText(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  // NULL and an empty string both come back as "".
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

util::Status run(sqlite3* db, sqlite3_stmt* st, std::string_view what) {
  // Built before the step, so every return resets the statement and clears its bindings.
  ResetOnExit reset(st);
  const int rc = sqlite3_step(st);
  // SQLITE_ROW counts as success; any further rows are discarded by the reset.
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return util::Status();
  return lastError(db, what);
}

}  // namespace queue::sqlite
