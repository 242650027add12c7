// A thin owner of one SQLite connection and its prepared statements, turning SQLite's return
// codes into Error values. Not thread-safe: the caller serialises use of a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::control {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in the SQL text (?1, ?2, ...).
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  // True while a row is ready to be read, false once done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status run();

  std::string text(int column) const;
  std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // A bind failure is kept and reported by the next step().
  int bindError_ = 0;
};

class Database {
 public:
  // Opens or creates the file; a new file is made readable by its owner only, since it holds
  // password and session-token hashes.
  static Result<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<Statement> prepare(std::string_view sql);
  // One or more statements without parameters.
  Status exec(const std::string& sql);
  // Text of the last failure on this connection.
  std::string lastError() const;
  // Rows changed by the last INSERT/UPDATE/DELETE.
  int changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Begins a write transaction at construction; rolls back at destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // The BEGIN's outcome.
  const Status& begun() const { return begun_; }
  Status commit();

 private:
  Database& db_;
  Status begun_;
  bool open_ = false;
};

}  // namespace korvane::control
