// A thin RAII layer over the SQLite C API: one connection with a small cache
// of prepared statements, numbered parameters, typed column reads and
// transactions. Values never become SQL text: they are bound to ?1, ?2, ...
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::sqlite {

class Db;

// Turns a SQLite result code into a Status carrying `message`:
// busy/locked -> Busy, corrupt/not a database -> Corrupt, permission and
// read-only -> Denied, anything else -> Other.
Status status_from(int rc, std::string message);

// A prepared statement borrowed from the connection's cache. When it goes out
// of scope it is reset, its bindings are cleared and it goes back to the cache.
// One thread at a time; must not outlive its Db.
class Stmt final {
 public:
  Stmt(Stmt&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        sql_(std::move(other.sql_)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1. Texts are bound as text with their exact
  // length (embedded NULs and invalid UTF-8 included), numbers as 64-bit ints.
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::optional<std::string>& text);  // NULL when absent
  Status bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, for statements that return no rows we need.
  Status run();
  // Makes the statement ready to run again; bindings are kept until rebound.
  void reset();

  // Typed column reads, indices from 0. Each gives none for NULL or for a value
  // stored with another type; nothing is converted behind the caller's back.
  std::optional<int64_t> int64(int column) const;
  std::optional<std::string> text(int column) const;
  // The same text without a copy: valid until the next step, reset or read
  // of that column.
  std::optional<std::string_view> text_view(int column) const;
  bool is_null(int column) const;
  // "null", "integer", "real", "text" or "blob", for error texts.
  std::string_view type_name(int column) const;

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* stmt, std::string sql) : db_(db), stmt_(stmt), sql_(std::move(sql)) {}

  Db* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;  // the cache key
};

// One connection, exclusively owned. One thread at a time: the connection is
// opened without SQLite's own mutex, so the caller serialises all use.
class Db final {
 public:
  struct Options {
    int busy_timeout_ms = 5000;
    size_t cache_capacity = 16;  // prepared statements kept, least recently used dropped
  };

  // Opens (creating when missing) the file read-write; file names are accepted
  // as URIs. The error carries SQLite's message.
  static Result<std::unique_ptr<Db>> open(const std::string& path, Options options);
  static Result<std::unique_ptr<Db>> open(const std::string& path) { return open(path, Options{}); }

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();  // finalises the cached statements and closes the connection

  // Runs a batch of statements; rows they return are ignored.
  Status exec(const char* sql);

  // The cached statement for `sql`, compiled on first use. `sql` must be a
  // single statement.
  Result<Stmt> prepare(std::string_view sql);

  int64_t last_insert_rowid() const;
  // The connection's current error as a Status (after a failing call).
  Status error(int rc) const;

  sqlite3* handle() const { return db_; }

 private:
  friend class Stmt;
  Db(sqlite3* db, Options options) : db_(db), options_(options) {}
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_;
  Options options_;
  // Idle cached statements, most recently used first. A statement in use is
  // out of the list, so eviction can never finalise it under its user.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// A transaction begun with "BEGIN DEFERRED". Rolled back when it goes out of
// scope without commit(). One thread at a time; must not outlive its Db.
class Transaction final {
 public:
  static Result<Transaction> begin(Db& db);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is rolled back and the commit's error returned.
  Status commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;  // null once committed or rolled back
};

}  // namespace qv::sqlite
