/*
 * Wraps one SQLite connection so that failures come back as error values and handles are released
 * by destructors. A Database prepares a Statement, binds are chained onto it, and step() or run()
 * executes it and reports any bind failure. Columns may be read only while step() has last
 * returned true. A Transaction spans the statements run on the same connection and undoes them
 * unless commit() succeeds.
 */
#include "sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::control {
namespace {

// SQLite keeps only the latest message per connection, so this must run before any other call on
// db. A null db means the connection could not even be allocated.
Error sqliteError(sqlite3* db, std::string_view what) {
  return Error("database: " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bindError_(other.bindError_) {
  // Leaves one owner, so the handle is finalised once.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so temporaries may be passed.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The first failure is kept; later ones do not replace it.
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bindError_ != 0) return err("database: bind: " + std::string(sqlite3_errstr(bindError_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(sqliteError(db_, "step"));
}

Status Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return err(more.error());
    if (!*more) return {};
  }
}

std::string Statement::text(int column) const {
  // The text call comes first because it may convert the value, and the byte count must describe
  // the converted form. NULL reads as an empty string.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  // Made here first so that it never exists with wider permissions; SQLite gives its journal
  // files the database file's permissions.
  if (path != ":memory:") {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return err("database: open " + path + ": " + std::strerror(errno), errno);
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before closing. A failed open can
    // still leave a handle to close.
    Error e = sqliteError(db, "open " + path);
    sqlite3_close(db);
    return err(e);
  }
  std::unique_ptr<Database> out(new Database(db));
  // Another process (a second copy, the sqlite3 tool) may hold the file for a moment.
  sqlite3_busy_timeout(db, 5000);
  return out;
}

// Statements must be gone by now: sqlite3_close refuses to close while any remain.
Database::~Database() { sqlite3_close(db_); }

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return err(sqliteError(db_, "prepare"));
  return Statement(db_, stmt);
}

Status Database::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return err("database: " + text);
  }
  return {};
}

std::string Database::lastError() const { return sqlite3_errmsg(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

// IMMEDIATE takes the write lock before the first read, so nothing checked can change before it is
// written.
Transaction::Transaction(Database& db) : db_(db), begun_(db.exec("BEGIN IMMEDIATE")) { open_ = begun_.has_value(); }

Transaction::~Transaction() {
  if (open_) (void)db_.exec("ROLLBACK");
}

Status Transaction::commit() {
  Status s = db_.exec("COMMIT");
  // After a failed COMMIT open_ stays true, so the destructor rolls back.
  if (s) open_ = false;
  return s;
}

}  // namespace korvane::control
