#include "sqlite.h"

#include <sqlite3.h>

namespace qv::sqlite {

Status status_from(int rc, std::string message) {
  Code code = Code::Other;
  switch (rc & 0xff) {  // the primary code; extended codes share it
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = Code::Busy;
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      code = Code::Corrupt;
      break;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      code = Code::Denied;
      break;
    default:
      break;
  }
  return Status(code, std::move(message));
}

// --- Stmt ---

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  db_->give_back(std::move(sql_), stmt_);
}

Status Stmt::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? Status::ok() : db_->error(rc);
}

Status Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the view may die before the step.
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? Status::ok() : db_->error(rc);
}

Status Stmt::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Stmt::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  return rc == SQLITE_OK ? Status::ok() : db_->error(rc);
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->error(rc);
}

Status Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.status();
    if (!*row) return Status::ok();
  }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

std::optional<int64_t> Stmt::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

std::optional<std::string> Stmt::text(int column) const {
  if (auto view = text_view(column)) return std::string(*view);
  return std::nullopt;
}

std::optional<std::string_view> Stmt::text_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Byte count after the text conversion above; a NULL pointer here is out of memory.
  const int n = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr) return std::nullopt;
  return std::string_view(bytes, static_cast<size_t>(n));
}

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string_view Stmt::type_name(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// --- Db ---

Result<std::unique_ptr<Db>> Db::open(const std::string& path, Options options) {
  sqlite3* handle = nullptr;
  // No per-connection mutex: the owner serialises all use.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);  // a harmless no-op on null
    return status_from(rc, std::move(message));
  }
  std::unique_ptr<Db> db(new Db(handle, options));
  const int brc = sqlite3_busy_timeout(handle, options.busy_timeout_ms);
  if (brc != SQLITE_OK) return db->error(brc);
  return db;
}

Db::~Db() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  // v2 closes once any statement still out (a programming error) is finalised
  // instead of leaving the handle open forever.
  sqlite3_close_v2(db_);
}

Status Db::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return Status::ok();
  std::string message = err != nullptr ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return status_from(rc, std::move(message));
}

Result<Stmt> Db::prepare(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      Stmt stmt(this, it->second, std::move(it->first));
      cache_.erase(it);
      return stmt;
    }
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return error(rc);
  }
  if (raw == nullptr) return Status(Code::Invalid, "empty statement");
  // One statement per text: anything after it would be silently ignored.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      sqlite3_finalize(raw);
      return Status(Code::Invalid, "multiple statements in one text");
    }
  }
  return Stmt(this, raw, std::string(sql));
}

void Db::give_back(std::string sql, sqlite3_stmt* stmt) {
  cache_.emplace_front(std::move(sql), stmt);
  while (cache_.size() > options_.cache_capacity) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Status Db::error(int rc) const {
  // The connection's message matches rc only right after the failing call;
  // fall back to the generic text for the code when it says nothing useful.
  const int current = sqlite3_errcode(db_);
  std::string message = current != SQLITE_OK ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return status_from(rc, std::move(message));
}

// --- Transaction ---

Result<Transaction> Transaction::begin(Db& db) {
  if (Status s = db.exec("BEGIN DEFERRED"); !s) return s;
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Db* db = std::exchange(db_, nullptr);
  if (db == nullptr) return Status(Code::Invalid, "transaction already ended");
  Status s = db->exec("COMMIT");
  if (!s) {
    // A failed COMMIT can leave the transaction open (e.g. busy); end it so
    // the connection is usable again. When SQLite already rolled back, this
    // fails harmlessly.
    (void)db->exec("ROLLBACK");
  }
  return s;
}

}  // namespace qv::sqlite
