#include "sqlite_store.h"

#include <iterator>

#include "migrations.h"

namespace zq::desk {

namespace {

// One prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  // A statement kept prepared for the next call (the status poll's): reset,
  // not finalised, when it goes out of scope.
  explicit Statement(sqlite3_stmt* kept) : stmt_(kept), kept_(true) {}
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }
  Statement& bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(stmt_); }
  std::string text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, std::size_t(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
};

}  // namespace

// The technicians' side on SQLite is built on another branch; until then
// these say so instead of pretending.
const char* const SqliteStore::notBuilt = "not built on SQLite yet";

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path) {
  using R = Result<std::unique_ptr<SqliteStore>>;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return R::failed("database " + path + ": " + message);
  }
  std::unique_ptr<SqliteStore> store(new SqliteStore(db));
  sqlite3_busy_timeout(db, 5000);  // the commands on the same file wait their turn
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return R::failed("database " + path + ": " + store->lastError());
    }
  }
  // WAL is refused on some file systems; the durability promise needs it.
  Statement mode(db, "PRAGMA journal_mode");
  if (!mode || mode.step() != SQLITE_ROW || mode.text(0) != "wal") {
    return R::failed("database " + path + ": cannot use write-ahead logging here");
  }
  return {std::move(store), ""};
}

SqliteStore::~SqliteStore() {
  sqlite3_finalize(findStatement_);
  sqlite3_close(db_);
}

std::string SqliteStore::lastError() const { return sqlite3_errmsg(db_); }

Result<int> SqliteStore::migrate() {
  std::lock_guard lock(mutex_);
  if (sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    return Result<int>::failed(lastError());
  }
  const int newest = int(std::size(sqliteMigrations));
  for (;;) {
    // Each step in its own immediate transaction: two processes starting at
    // once cannot both run it.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Result<int>::failed(lastError());
    }
    int version = -1;
    {
      Statement q(db_, "SELECT coalesce(max(version), 0) FROM schema_version");
      if (q && q.step() == SQLITE_ROW) version = int(q.integer(0));
    }
    if (version < 0 || version > newest) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return Result<int>::failed(version < 0 ? lastError()
                                             : "the database is newer (version " + std::to_string(version) +
                                                   ") than this zq-desk (" + std::to_string(newest) + ")");
    }
    if (version == newest) {
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      return {version, ""};
    }
    std::string sql(sqliteMigrations[version]);
    sql += "INSERT INTO schema_version (version) VALUES (" + std::to_string(version + 1) + ");";
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string message = "migration " + std::to_string(version + 1) + ": " + lastError();
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return Result<int>::failed(message);
    }
  }
}

Result<bool> SqliteStore::insertRequest(PairingRequest& r, const AuditEntry* audit) {
  if (audit || !r.note.empty() || r.takenBy) return Result<bool>::failed(notBuilt);
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT INTO requests (code, customer, state, rustdesk_id, platform, created_at, changed_at, "
              "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!s) return Result<bool>::failed(lastError());
  s.bind(1, r.code).bind(2, r.customer).bind(3, r.state).bind(4, r.rustdeskID).bind(5, r.platform);
  s.bind(6, r.createdAt).bind(7, r.changedAt).bind(8, r.expiresAt);
  const int rc = s.step();
  if (rc == SQLITE_CONSTRAINT) return {false, ""};
  if (rc != SQLITE_DONE) return Result<bool>::failed(lastError());
  r.id = sqlite3_last_insert_rowid(db_);
  return {true, ""};
}

Result<std::optional<PairingRequest>> SqliteStore::findRequest(std::string_view code) {
  using R = Result<std::optional<PairingRequest>>;
  std::lock_guard lock(mutex_);
  if (!findStatement_ &&
      sqlite3_prepare_v3(db_,
                         "SELECT id, code, customer, state, rustdesk_id, platform, created_at, changed_at, "
                         "expires_at FROM requests WHERE code = ?1 ORDER BY id DESC LIMIT 1",
                         -1, SQLITE_PREPARE_PERSISTENT, &findStatement_, nullptr) != SQLITE_OK) {
    findStatement_ = nullptr;
    return R::failed(lastError());
  }
  Statement s(findStatement_);
  s.bind(1, code);
  const int rc = s.step();
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) return R::failed(lastError());
  PairingRequest r;
  r.id = s.integer(0);
  r.code = s.text(1);
  r.customer = s.text(2);
  r.state = s.text(3);
  r.rustdeskID = s.text(4);
  r.platform = s.text(5);
  r.createdAt = s.integer(6);
  r.changedAt = s.integer(7);
  r.expiresAt = s.integer(8);
  return {std::move(r), ""};
}

Result<bool> SqliteStore::updateRequest(const PairingRequest& r, std::string_view expectedState,
                                        const AuditEntry* audit) {
  if (audit || !r.note.empty() || r.takenBy) return Result<bool>::failed(notBuilt);
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "UPDATE requests SET state = ?2, rustdesk_id = ?3, platform = ?4, changed_at = ?5, expires_at = ?6 "
              "WHERE id = ?1 AND state = ?7");
  if (!s) return Result<bool>::failed(lastError());
  s.bind(1, r.id).bind(2, r.state).bind(3, r.rustdeskID).bind(4, r.platform);
  s.bind(5, r.changedAt).bind(6, r.expiresAt).bind(7, expectedState);
  if (s.step() != SQLITE_DONE) return Result<bool>::failed(lastError());
  return {sqlite3_changes(db_) == 1, ""};
}

Result<bool> SqliteStore::saveChecks(std::int64_t requestID, const std::vector<CheckItem>& items,
                                     std::int64_t at) {
  std::lock_guard lock(mutex_);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Result<bool>::failed(lastError());
  }
  auto fail = [&] {
    std::string message = lastError();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return Result<bool>::failed(message);
  };
  {
    Statement del(db_, "DELETE FROM checks WHERE request_id = ?1");
    if (!del || del.bind(1, requestID).step() != SQLITE_DONE) return fail();
    for (const CheckItem& item : items) {
      Statement ins(db_, "INSERT INTO checks (request_id, name, value, saved_at) VALUES (?1, ?2, ?3, ?4)");
      if (!ins) return fail();
      ins.bind(1, requestID).bind(2, item.name).bind(3, item.value).bind(4, at);
      if (ins.step() != SQLITE_DONE) return fail();
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return {true, ""};
}

Result<std::vector<CheckItem>> SqliteStore::checksOf(std::int64_t requestID) {
  using R = Result<std::vector<CheckItem>>;
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT name, value FROM checks WHERE request_id = ?1 ORDER BY name");
  if (!s) return R::failed(lastError());
  s.bind(1, requestID);
  R out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.value.push_back({s.text(0), s.text(1)});
  if (rc != SQLITE_DONE) return R::failed(lastError());
  return out;
}

Result<bool> SqliteStore::ping() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT 1");
  if (!s || s.step() != SQLITE_ROW) return Result<bool>::failed(lastError());
  return {true, ""};
}

Result<std::vector<PairingRequest>> SqliteStore::openRequests(std::int64_t) { return Result<std::vector<PairingRequest>>::failed(notBuilt); }
Result<bool> SqliteStore::insertAccount(Account&) { return Result<bool>::failed(notBuilt); }
Result<std::optional<Account>> SqliteStore::findAccount(std::string_view) { return Result<std::optional<Account>>::failed(notBuilt); }
Result<std::optional<Account>> SqliteStore::accountByID(std::int64_t) { return Result<std::optional<Account>>::failed(notBuilt); }
Result<std::vector<Account>> SqliteStore::accounts() { return Result<std::vector<Account>>::failed(notBuilt); }
Result<bool> SqliteStore::updateAccount(const Account&) { return Result<bool>::failed(notBuilt); }
Result<bool> SqliteStore::insertSession(const Session&) { return Result<bool>::failed(notBuilt); }
Result<std::optional<Session>> SqliteStore::findSession(std::string_view) { return Result<std::optional<Session>>::failed(notBuilt); }
Result<bool> SqliteStore::touchSession(std::string_view, std::int64_t, std::int64_t) { return Result<bool>::failed(notBuilt); }
Result<bool> SqliteStore::deleteSession(std::string_view) { return Result<bool>::failed(notBuilt); }
Result<std::int64_t> SqliteStore::deleteSessionsOf(std::int64_t) { return Result<std::int64_t>::failed(notBuilt); }
Result<bool> SqliteStore::appendAudit(AuditEntry&) { return Result<bool>::failed(notBuilt); }
Result<std::vector<AuditEntry>> SqliteStore::auditOf(std::int64_t) { return Result<std::vector<AuditEntry>>::failed(notBuilt); }
Result<std::vector<AuditEntry>> SqliteStore::auditBetween(std::int64_t, std::int64_t) { return Result<std::vector<AuditEntry>>::failed(notBuilt); }
Result<std::int64_t> SqliteStore::pruneAudit(std::int64_t) { return Result<std::int64_t>::failed(notBuilt); }

}  // namespace zq::desk
