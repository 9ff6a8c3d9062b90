/*
 * Keeps pairing requests, their checks, accounts, sessions and audit entries in one SQLite file,
 * over a single connection guarded by mutex_. open() configures the connection, and migrate() has
 * to create the tables before the queries on them can be prepared. A public call locks, prepares
 * and binds a Statement, steps it and turns the rows into structs; the Statement is declared after
 * the lock, so it is finalised or reset while the lock is still held. Writes that must land
 * together run between begin() and commit(), while single statements rely on SQLite's autocommit.
 * A row that is missing or refused comes back as false or an empty optional, apart from a database
 * failure, which carries a message.
 */
#include "sqlite_store.h"

#include <iterator>

#include "migrations.h"

namespace zq::desk {

namespace {

// One prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    // A failed prepare leaves the object false, and callers test that before binding; the reason
    // stays on the connection for lastError().
    if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  // A statement kept prepared for the next call (the status poll's): reset,
  // not finalised, when it goes out of scope.
  explicit Statement(sqlite3_stmt* kept) : stmt_(kept), kept_(true) {}
  // Resetting a kept statement matters because oneRow() stops at the first row: left there, the
  // SELECT would hold its read snapshot open. Finalising a null handle does nothing, so a failed
  // prepare needs no special case.
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  // A copy would finalise the same handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }
  Statement& bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not live until
    // step(). Parameters count from 1, columns from 0.
    sqlite3_bind_text(stmt_, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(stmt_); }
  std::string text(int col) {
    // The text is fetched before its byte count, since fetching may convert the value and change
    // its length. A NULL column reads as an empty string, and the explicit length keeps embedded
    // zero bytes.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, std::size_t(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
};

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path) {
  using R = Result<std::unique_ptr<SqliteStore>>;
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so mutex_ is what keeps two threads
  // from using it at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    // A failed open can still hand back a handle that must be closed; its message is copied first
    // because closing frees it.
    sqlite3_close(db);
    return R::failed("database " + path + ": " + message);
  }
  // From here the store owns the connection, so the early returns below close it.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db));
  sqlite3_busy_timeout(db, 5000);  // the commands on the same file wait their turn
  // The synchronous and foreign_keys settings belong to the connection, not the file, so they have
  // to be set at each open; foreign keys are otherwise off by default.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return R::failed("database " + path + ": " + store->lastError());
    }
  }
  // WAL is refused on some file systems; the durability promise needs it.
  Statement mode(db, "PRAGMA journal_mode");
  // Setting the journal mode can report success while leaving the old mode in place, which is why
  // the mode in effect is read back.
  if (!mode || mode.step() != SQLITE_ROW || mode.text(0) != "wal") {
    return R::failed("database " + path + ": cannot use write-ahead logging here");
  }
  return {std::move(store), ""};
}

SqliteStore::~SqliteStore() {
  // The kept statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalised statements.
  sqlite3_finalize(findStatement_);
  sqlite3_close(db_);
}

std::string SqliteStore::lastError() const { return sqlite3_errmsg(db_); }

// Brings the schema up one step per transaction and returns the version reached. Version n means
// the first n entries of sqliteMigrations have run: with three entries, an empty file reads 0,
// runs entries 0, 1 and 2 while recording 1, 2 and 3, then stops at 3. Steps that committed stay
// in place when a later one fails, so the next call resumes there.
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
    // Stays -1 when the version cannot be read, which is distinct from 0, an empty schema_version
    // table.
    int version = -1;
    {
      // Read again inside each transaction, since another process may have migrated while this one
      // waited for the lock. The block finalises the query before the migration's SQL runs.
      Statement q(db_, "SELECT coalesce(max(version), 0) FROM schema_version");
      if (q && q.step() == SQLITE_ROW) version = int(q.integer(0));
    }
    // A version above newest has no entry to run and a schema this build does not know, so the
    // database is left as it is.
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
    // The version row joins the step's own transaction, so a schema change and its record are
    // committed together or not at all.
    sql += "INSERT INTO schema_version (version) VALUES (" + std::to_string(version + 1) + ");";
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The message is taken before the ROLLBACK, which would replace the connection's last error.
      std::string message = "migration " + std::to_string(version + 1) + ": " + lastError();
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return Result<int>::failed(message);
    }
  }
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here, within
// the busy timeout, and not halfway through the work.
bool SqliteStore::begin() { return sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
void SqliteStore::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
bool SqliteStore::commit() { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }

// Builds the error result and ends the transaction if one is open. Autocommit is already back on
// when BEGIN itself failed, or when SQLite rolled back by itself, as it can on a full disk; a
// ROLLBACK would then be an error.
template <class T>
Result<T> SqliteStore::failedNow() {
  std::string message = lastError();
  if (!sqlite3_get_autocommit(db_)) rollback();
  return Result<T>::failed(message);
}

// Runs inside the caller's transaction if there is one, otherwise commits by itself. The request
// ID is passed separately, and e.requestID is not read, because insertRequest() learns the ID only
// after its insert. On false, the caller reads the error and does any rollback.
bool SqliteStore::writeAudit(const AuditEntry& e, std::int64_t requestID, std::int64_t* id) {
  Statement s(db_,
              "INSERT INTO audit (at, account_id, actor, action, request_id, code, address, detail) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!s) return false;
  s.bind(1, e.at).bind(2, e.accountID).bind(3, e.actor).bind(4, e.action).bind(5, requestID);
  s.bind(6, e.code).bind(7, e.address).bind(8, e.detail);
  if (s.step() != SQLITE_DONE) return false;
  if (id) *id = sqlite3_last_insert_rowid(db_);
  return true;
}

// Stores the request and its optional audit entry in one transaction, so neither exists without
// the other.
Result<bool> SqliteStore::insertRequest(PairingRequest& r, const AuditEntry* audit) {
  std::lock_guard lock(mutex_);
  if (!begin()) return failedNow<bool>();
  Statement s(db_,
              "INSERT INTO requests (code, customer, state, rustdesk_id, platform, created_at, changed_at, "
              "expires_at, note, taken_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!s) return failedNow<bool>();
  s.bind(1, r.code).bind(2, r.customer).bind(3, r.state).bind(4, r.rustdeskID).bind(5, r.platform);
  s.bind(6, r.createdAt).bind(7, r.changedAt).bind(8, r.expiresAt).bind(9, r.note).bind(10, r.takenBy);
  const int rc = s.step();
  // A row that breaks a table constraint is an ordinary refusal: false with no error, and nothing
  // is stored.
  if (rc == SQLITE_CONSTRAINT) {
    rollback();
    return {false, ""};
  }
  if (rc != SQLITE_DONE) return failedNow<bool>();
  // Read before writeAudit(), whose own insert would replace the connection's last row ID.
  const std::int64_t id = sqlite3_last_insert_rowid(db_);
  if (audit && !writeAudit(*audit, id, nullptr)) return failedNow<bool>();
  if (!commit()) return failedNow<bool>();
  // Set only after the commit, so a failed call leaves the caller's request without an ID that
  // does not exist.
  r.id = id;
  return {true, ""};
}

namespace {

constexpr std::string_view requestColumns =
    "SELECT id, code, customer, state, rustdesk_id, platform, created_at, changed_at, expires_at, note, taken_by "
    "FROM requests ";

// Reads by position, so the indexes must follow the order in requestColumns; a column added in the
// middle shifts those after it.
PairingRequest requestRow(Statement& s) {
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
  r.note = s.text(9);
  r.takenBy = s.integer(10);
  return r;
}

constexpr std::string_view accountColumns =
    "SELECT id, name, display_name, role, password_hash, active, created_at FROM accounts ";

// Relies on the member order of Account as well as the column order of accountColumns; change them
// together.
Account accountRow(Statement& s) {
  return {s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5) != 0, s.integer(6)};
}

// The same pairing holds between auditColumns and the members of AuditEntry.
AuditEntry auditRow(Statement& s) {
  return {s.integer(0), s.integer(1), s.integer(2), s.text(3), s.text(4), s.integer(5), s.text(6), s.text(7),
          s.text(8)};
}

constexpr std::string_view auditColumns =
    "SELECT id, at, account_id, actor, action, request_id, code, address, detail FROM audit ";

// Every row the statement gives, read by `row`.
template <class T, class Row>
Result<std::vector<T>> allRows(sqlite3* db, Statement& s, Row row) {
  Result<std::vector<T>> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.value.push_back(row(s));
  // The loop also ends on an error partway through; the rows gathered so far are then dropped, so
  // a short list is not mistaken for the whole.
  if (rc != SQLITE_DONE) return Result<std::vector<T>>::failed(sqlite3_errmsg(db));
  return out;
}

// The one row the statement gives, or none.
template <class T, class Row>
Result<std::optional<T>> oneRow(sqlite3* db, Statement& s, Row row) {
  const int rc = s.step();
  // No row is a success with an empty optional, not a failure.
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) return Result<std::optional<T>>::failed(sqlite3_errmsg(db));
  return {row(s), ""};
}

}  // namespace

// If several requests carry the code, the one with the highest ID, the newest, is returned.
Result<std::optional<PairingRequest>> SqliteStore::findRequest(std::string_view code) {
  std::lock_guard lock(mutex_);
  // Prepared at first use, not in open(), because the requests table may not exist until migrate()
  // has run. A failed prepare leaves the pointer null, so the next call tries again.
  if (!findStatement_) {
    const std::string sql = std::string(requestColumns) + "WHERE code = ?1 ORDER BY id DESC LIMIT 1";
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &findStatement_, nullptr) != SQLITE_OK) {
      findStatement_ = nullptr;
      return Result<std::optional<PairingRequest>>::failed(lastError());
    }
  }
  Statement s(findStatement_);
  s.bind(1, code);
  return oneRow<PairingRequest>(db_, s, requestRow);
}

// Changes the request only if it is still in expectedState. If two callers both read "ready" and
// the first moves it to "connected", the second matches no row, gets false and writes no audit
// entry. The code, customer and creation time are not updated.
Result<bool> SqliteStore::updateRequest(const PairingRequest& r, std::string_view expectedState,
                                        const AuditEntry* audit) {
  std::lock_guard lock(mutex_);
  if (!begin()) return failedNow<bool>();
  Statement s(db_,
              "UPDATE requests SET state = ?2, rustdesk_id = ?3, platform = ?4, changed_at = ?5, expires_at = ?6, "
              "note = ?7, taken_by = ?8 WHERE id = ?1 AND state = ?9");
  if (!s) return failedNow<bool>();
  s.bind(1, r.id).bind(2, r.state).bind(3, r.rustdeskID).bind(4, r.platform);
  s.bind(5, r.changedAt).bind(6, r.expiresAt).bind(7, r.note).bind(8, r.takenBy).bind(9, expectedState);
  if (s.step() != SQLITE_DONE) return failedNow<bool>();
  // Zero means an unknown ID or a state that has moved on. This is checked before writeAudit(),
  // whose insert would reset the count.
  if (sqlite3_changes(db_) != 1) {
    rollback();
    return {false, ""};
  }
  if (audit && !writeAudit(*audit, r.id, nullptr)) return failedNow<bool>();
  if (!commit()) return failedNow<bool>();
  return {true, ""};
}

// An expires_at of 0 means no expiry. A request expiring exactly at now is already left out: with
// now = 100, 100 is excluded and 101 is included.
Result<std::vector<PairingRequest>> SqliteStore::openRequests(std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(requestColumns) +
                       "WHERE state IN ('ready', 'connected') AND (expires_at = 0 OR expires_at > ?1) ORDER BY created_at, id");
  if (!s) return Result<std::vector<PairingRequest>>::failed(lastError());
  s.bind(1, now);
  return allRows<PairingRequest>(db_, s, requestRow);
}

// Replaces the request's whole set of checks; an empty list clears it. If any insert fails, the
// rollback brings the earlier set back.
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
    // The enclosing block finalises these statements before the COMMIT.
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

// A constraint violation gives false and leaves a.id untouched; the ID is filled in only once the
// row is stored.
Result<bool> SqliteStore::insertAccount(Account& a) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT INTO accounts (name, display_name, role, password_hash, active, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s) return Result<bool>::failed(lastError());
  s.bind(1, a.name).bind(2, a.displayName).bind(3, a.role).bind(4, a.passwordHash);
  s.bind(5, std::int64_t(a.active)).bind(6, a.createdAt);
  const int rc = s.step();
  if (rc == SQLITE_CONSTRAINT) return {false, ""};
  if (rc != SQLITE_DONE) return Result<bool>::failed(lastError());
  a.id = sqlite3_last_insert_rowid(db_);
  return {true, ""};
}

Result<std::optional<Account>> SqliteStore::findAccount(std::string_view name) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(accountColumns) + "WHERE name = ?1");
  if (!s) return Result<std::optional<Account>>::failed(lastError());
  s.bind(1, name);
  return oneRow<Account>(db_, s, accountRow);
}

Result<std::optional<Account>> SqliteStore::accountByID(std::int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(accountColumns) + "WHERE id = ?1");
  if (!s) return Result<std::optional<Account>>::failed(lastError());
  s.bind(1, id);
  return oneRow<Account>(db_, s, accountRow);
}

Result<std::vector<Account>> SqliteStore::accounts() {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(accountColumns) + "ORDER BY name");
  if (!s) return Result<std::vector<Account>>::failed(lastError());
  return allRows<Account>(db_, s, accountRow);
}

// The name and creation time are not written. SQLite counts a matched row even when its values
// stay the same, so false means that no account has this ID.
Result<bool> SqliteStore::updateAccount(const Account& a) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "UPDATE accounts SET display_name = ?2, role = ?3, password_hash = ?4, active = ?5 WHERE id = ?1");
  if (!s) return Result<bool>::failed(lastError());
  s.bind(1, a.id).bind(2, a.displayName).bind(3, a.role).bind(4, a.passwordHash).bind(5, std::int64_t(a.active));
  if (s.step() != SQLITE_DONE) return Result<bool>::failed(lastError());
  return {sqlite3_changes(db_) == 1, ""};
}

Result<bool> SqliteStore::insertSession(const Session& x) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT INTO sessions (token_hash, account_id, address, created_at, last_seen_at, expires_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s) return Result<bool>::failed(lastError());
  s.bind(1, x.tokenHash).bind(2, x.accountID).bind(3, x.address).bind(4, x.createdAt);
  s.bind(5, x.lastSeenAt).bind(6, x.expiresAt);
  const int rc = s.step();
  if (rc == SQLITE_CONSTRAINT) return {false, ""};
  if (rc != SQLITE_DONE) return Result<bool>::failed(lastError());
  return {true, ""};
}

// The query does not look at expiry: a session past its expires_at is returned too, with the time
// for the caller to compare.
Result<std::optional<Session>> SqliteStore::findSession(std::string_view tokenHash) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "SELECT token_hash, account_id, address, created_at, last_seen_at, expires_at FROM sessions "
              "WHERE token_hash = ?1");
  if (!s) return Result<std::optional<Session>>::failed(lastError());
  s.bind(1, tokenHash);
  return oneRow<Session>(db_, s, [](Statement& r) {
    return Session{r.text(0), r.integer(1), r.text(2), r.integer(3), r.integer(4), r.integer(5)};
  });
}

// Returns false when the session is gone, for instance deleted since it was read; it is not
// created again.
Result<bool> SqliteStore::touchSession(std::string_view tokenHash, std::int64_t lastSeenAt, std::int64_t expiresAt) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "UPDATE sessions SET last_seen_at = ?2, expires_at = ?3 WHERE token_hash = ?1");
  if (!s) return Result<bool>::failed(lastError());
  s.bind(1, tokenHash).bind(2, lastSeenAt).bind(3, expiresAt);
  if (s.step() != SQLITE_DONE) return Result<bool>::failed(lastError());
  return {sqlite3_changes(db_) == 1, ""};
}

Result<bool> SqliteStore::deleteSession(std::string_view tokenHash) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "DELETE FROM sessions WHERE token_hash = ?1");
  // The null check comes first, so nothing is bound to a statement that failed to prepare.
  if (!s || s.bind(1, tokenHash).step() != SQLITE_DONE) return Result<bool>::failed(lastError());
  return {sqlite3_changes(db_) == 1, ""};
}

// Returns how many sessions were removed; 0 is a normal result.
Result<std::int64_t> SqliteStore::deleteSessionsOf(std::int64_t accountID) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "DELETE FROM sessions WHERE account_id = ?1");
  if (!s || s.bind(1, accountID).step() != SQLITE_DONE) return Result<std::int64_t>::failed(lastError());
  return {sqlite3_changes(db_), ""};
}

// Stands alone, without a request change; the new row's ID is written into entry.
Result<bool> SqliteStore::appendAudit(AuditEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!writeAudit(entry, entry.requestID, &entry.id)) return Result<bool>::failed(lastError());
  return {true, ""};
}

Result<std::vector<AuditEntry>> SqliteStore::auditOf(std::int64_t requestID) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(auditColumns) + "WHERE request_id = ?1 ORDER BY id");
  if (!s) return Result<std::vector<AuditEntry>>::failed(lastError());
  s.bind(1, requestID);
  return allRows<AuditEntry>(db_, s, auditRow);
}

// The range is half open: from 100 to 200 takes entries at 100 and 199 but not 200, so adjoining
// ranges neither overlap nor leave a gap.
Result<std::vector<AuditEntry>> SqliteStore::auditBetween(std::int64_t from, std::int64_t to) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(auditColumns) + "WHERE at >= ?1 AND at < ?2 ORDER BY at, id");
  if (!s) return Result<std::vector<AuditEntry>>::failed(lastError());
  s.bind(1, from).bind(2, to);
  return allRows<AuditEntry>(db_, s, auditRow);
}

// An entry exactly at `before` is kept.
Result<std::int64_t> SqliteStore::pruneAudit(std::int64_t before) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "DELETE FROM audit WHERE at < ?1");
  if (!s || s.bind(1, before).step() != SQLITE_DONE) return Result<std::int64_t>::failed(lastError());
  return {sqlite3_changes(db_), ""};
}

Result<bool> SqliteStore::ping() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT 1");
  if (!s || s.step() != SQLITE_ROW) return Result<bool>::failed(lastError());
  return {true, ""};
}

bool SqliteStore::changedElsewhere() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "PRAGMA data_version");
  // On failure dataVersion_ keeps its old value, so a change missed now still shows at the next
  // call that succeeds.
  if (!s || s.step() != SQLITE_ROW) return false;
  const std::int64_t version = s.integer(0);
  // The first call only records a baseline. Successive readings of 7, 7, 9 and 9 give false,
  // false, true and false. This connection's own commits do not move the number.
  const bool changed = dataVersion_ != -1 && version != dataVersion_;
  dataVersion_ = version;
  return changed;
}

}  // namespace zq::desk
