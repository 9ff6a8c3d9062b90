/*
 * Keeps requests, checks, accounts, sessions, the audit record and rate buckets in PostgreSQL
 * through fixed statements on pooled connections. Plain reads go through run(), whose rows
 * firstOf() and rowsOf() turn into objects with the ...At() readers; single updates and deletes go
 * through change(), which counts the rows touched. Work of several statements holds one lease and
 * runs in inTransaction(), so it is kept whole or not at all. The tables come from migrate(),
 * which has to succeed before the other methods can work on a new database.
 */
#include "pg_store.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "pg_migrations.h"

namespace zq::desk {

namespace {

constexpr const char* requestColumns =
    "id, code, customer, state, rustdesk_id, platform, created_at, changed_at, expires_at, note, "
    "taken_by";

// Statement texts are fixed: every value is a parameter.
const Sql insertRequestSql{
    "insert_request",
    "INSERT INTO requests (code, customer, state, rustdesk_id, platform, created_at, "
    "changed_at, expires_at, note, taken_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "RETURNING id"};
// The newest row wins, since closed requests keep their code and a later one may reuse it.
// requestAt() reads columns by position, so this list, the one in openRequestsSql and requestAt()
// must change together.
const Sql findRequestSql{
    "find_request",
    "SELECT id, code, customer, state, rustdesk_id, platform, created_at, changed_at, "
    "expires_at, note, taken_by FROM requests WHERE code = $1 ORDER BY id DESC LIMIT 1",
    true};
// The old state in the WHERE clause makes this a compare-and-set: when the row has left state $9,
// no row changes.
const Sql updateRequestSql{
    "update_request",
    "UPDATE requests SET state = $2, rustdesk_id = $3, platform = $4, changed_at = $5, "
    "expires_at = $6, note = $7, taken_by = $8 WHERE id = $1 AND state = $9"};
// An expires_at of 0 means no expiry. With $1 = 1000, a request expiring at 1000 is left out and
// one at 1001 is kept. The state list repeats the condition of the partial index requests_open;
// with a state added here alone, PostgreSQL could no longer use that index.
const Sql openRequestsSql{
    "open_requests",
    "SELECT id, code, customer, state, rustdesk_id, platform, created_at, changed_at, "
    "expires_at, note, taken_by FROM requests WHERE state IN ('ready', 'connected') "
    "AND (expires_at = 0 OR expires_at > $1) ORDER BY created_at, id",
    true};
const Sql deleteChecksSql{"delete_checks", "DELETE FROM checks WHERE request_id = $1"};
const Sql insertCheckSql{
    "insert_check",
    "INSERT INTO checks (request_id, name, value, saved_at) VALUES ($1, $2, $3, $4)"};
const Sql checksOfSql{"checks_of",
                      "SELECT name, value FROM checks WHERE request_id = $1 ORDER BY name", true};
const Sql insertAccountSql{
    "insert_account",
    "INSERT INTO accounts (name, display_name, role, password_hash, active, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id"};
const Sql findAccountSql{
    "find_account",
    "SELECT id, name, display_name, role, password_hash, active, created_at FROM accounts "
    "WHERE name = $1",
    true};
const Sql accountByIDSql{
    "account_by_id",
    "SELECT id, name, display_name, role, password_hash, active, created_at FROM accounts "
    "WHERE id = $1",
    true};
const Sql accountsSql{
    "accounts",
    "SELECT id, name, display_name, role, password_hash, active, created_at FROM accounts "
    "ORDER BY name",
    true};
const Sql updateAccountSql{
    "update_account",
    "UPDATE accounts SET display_name = $2, role = $3, password_hash = $4, active = $5 "
    "WHERE id = $1"};
const Sql insertSessionSql{
    "insert_session",
    "INSERT INTO sessions (token_hash, account_id, address, created_at, last_seen_at, "
    "expires_at) VALUES ($1, $2, $3, $4, $5, $6)"};
const Sql findSessionSql{
    "find_session",
    "SELECT token_hash, account_id, address, created_at, last_seen_at, expires_at "
    "FROM sessions WHERE token_hash = $1",
    true};
const Sql touchSessionSql{
    "touch_session",
    "UPDATE sessions SET last_seen_at = $2, expires_at = $3 WHERE token_hash = $1"};
const Sql deleteSessionSql{"delete_session", "DELETE FROM sessions WHERE token_hash = $1"};
const Sql deleteSessionsOfSql{"delete_sessions_of", "DELETE FROM sessions WHERE account_id = $1"};
const Sql insertAuditSql{
    "insert_audit",
    "INSERT INTO audit (at, account_id, actor, action, request_id, code, address, detail) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id"};
const Sql auditOfSql{
    "audit_of",
    "SELECT id, at, account_id, actor, action, request_id, code, address, detail FROM audit "
    "WHERE request_id = $1 ORDER BY id",
    true};
// A half-open range: an entry at exactly $2 belongs to the next range, so adjoining ranges neither
// repeat nor skip one.
const Sql auditBetweenSql{
    "audit_between",
    "SELECT id, at, account_id, actor, action, request_id, code, address, detail FROM audit "
    "WHERE at >= $1 AND at < $2 ORDER BY at, id",
    true};
const Sql pruneAuditSql{"prune_audit", "DELETE FROM audit WHERE at < $1"};
const Sql pingSql{"ping", "SELECT 1", true};
// max() over an empty table is NULL; coalesce makes it 0, meaning that no step has run yet.
const Sql versionSql{"schema_version", "SELECT coalesce(max(version), 0) FROM schema_version"};
const Sql addVersionSql{"add_schema_version", "INSERT INTO schema_version (version) VALUES ($1)"};

// One round trip per bucket: refill for the time passed (a clock that steps
// back refills nothing), then take one when asked and there is one.
const Sql takeBucketSql{
    "take_bucket",
    "INSERT INTO rate_buckets AS b (name, address, tokens, at, taken) VALUES ($1, $2, $3::float8 - "
    "1, $5, true) "
    "ON CONFLICT (name, address) DO UPDATE SET "
    "tokens = greatest(0, least($3::float8, b.tokens + greatest($5 - b.at, 0) * $4::float8) - "
    "CASE WHEN least($3::float8, b.tokens + greatest($5 - b.at, 0) * $4::float8) >= 0.999999999 "
    "THEN 1 ELSE 0 END), "
    "taken = least($3::float8, b.tokens + greatest($5 - b.at, 0) * $4::float8) >= 0.999999999, "
    "at = greatest(b.at, $5) RETURNING tokens, taken"};
// The same refill as in takeBucketSql, but worked out without storing it: tokens and at stay as
// they are, so the statement can be repeated after a broken connection.
const Sql lookBucketSql{
    "look_bucket",
    "SELECT least($3::float8, tokens + greatest($5 - at, 0) * $4::float8) FROM rate_buckets "
    "WHERE name = $1 AND address = $2",
    true};
const Sql pruneBucketsSql{"prune_buckets", "DELETE FROM rate_buckets WHERE name = $1 AND at < $2"};

PairingRequest requestAt(const PgResult& r, int row) {
  PairingRequest q;
  q.id = integerAt(r, row, 0);
  q.code = textAt(r, row, 1);
  q.customer = textAt(r, row, 2);
  q.state = textAt(r, row, 3);
  q.rustdeskID = textAt(r, row, 4);
  q.platform = textAt(r, row, 5);
  q.createdAt = integerAt(r, row, 6);
  q.changedAt = integerAt(r, row, 7);
  q.expiresAt = integerAt(r, row, 8);
  q.note = textAt(r, row, 9);
  q.takenBy = integerAt(r, row, 10);
  return q;
}

// Three statements rely on this column order: findAccountSql, accountByIDSql and accountsSql.
Account accountAt(const PgResult& r, int row) {
  Account a;
  a.id = integerAt(r, row, 0);
  a.name = textAt(r, row, 1);
  a.displayName = textAt(r, row, 2);
  a.role = textAt(r, row, 3);
  a.passwordHash = textAt(r, row, 4);
  // PostgreSQL sends a boolean in text form as t or f.
  a.active = textAt(r, row, 5) == "t";
  a.createdAt = integerAt(r, row, 6);
  return a;
}

Session sessionAt(const PgResult& r, int row) {
  Session s;
  s.tokenHash = textAt(r, row, 0);
  s.accountID = integerAt(r, row, 1);
  s.address = textAt(r, row, 2);
  s.createdAt = integerAt(r, row, 3);
  s.lastSeenAt = integerAt(r, row, 4);
  s.expiresAt = integerAt(r, row, 5);
  return s;
}

// Serves auditOfSql and auditBetweenSql, whose column lists must stay in this order.
AuditEntry auditAt(const PgResult& r, int row) {
  AuditEntry e;
  e.id = integerAt(r, row, 0);
  e.at = integerAt(r, row, 1);
  e.accountID = integerAt(r, row, 2);
  e.actor = textAt(r, row, 3);
  e.action = textAt(r, row, 4);
  e.requestID = integerAt(r, row, 5);
  e.code = textAt(r, row, 6);
  e.address = textAt(r, row, 7);
  e.detail = textAt(r, row, 8);
  return e;
}

// Takes the outcome of run() as it comes: a failure is passed on with its error, while no rows
// make an empty vector, not an error.
template <class T, class Row>
Result<std::vector<T>> rowsOf(Result<PgResult> found, Row row) {
  if (!found.ok()) return Result<std::vector<T>>::failed(found.error);
  Result<std::vector<T>> out;
  const int n = PQntuples(found.value.get());
  out.value.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) out.value.push_back(row(found.value, i));
  return out;
}

// No row is a success holding an empty optional, so callers can tell "not found" from "failed".
template <class T, class Row>
Result<std::optional<T>> firstOf(Result<PgResult> found, Row row) {
  if (!found.ok()) return Result<std::optional<T>>::failed(found.error);
  if (PQntuples(found.value.get()) == 0) return {};
  return {row(found.value, 0), ""};
}

// The request's id is passed apart from the entry, because insertRequest() learns it only from its
// own INSERT.
Params auditParams(const AuditEntry& e, std::int64_t requestID) {
  Params p;
  p.add(e.at)
      .add(e.accountID)
      .add(e.actor)
      .add(e.action)
      .add(requestID)
      .add(e.code)
      .add(e.address)
      .add(e.detail);
  return p;
}

// Runs `body` between BEGIN and COMMIT on one connection; anything but a
// true result rolls it back.
template <class Body>
Result<bool> inTransaction(PgConnection& c, Body body) {
  if (outcomeOf(c.exec("BEGIN")) != PgOutcome::Ok) return Result<bool>::failed(c.error());
  // The body must report a failed statement as failed: after one, PostgreSQL answers COMMIT
  // without an error yet rolls back, and the caller would be told true.
  Result<bool> done = body(c);
  if (done.ok() && done.value) {
    PgResult commit = c.exec("COMMIT");
    if (outcomeOf(commit) == PgOutcome::Ok) return done;
    return Result<bool>::failed(errorOf(commit, c));
  }
  // The result is not looked at: if the rollback fails, PgPool::giveBack() finds the connection
  // broken or still in a transaction and closes it.
  c.exec("ROLLBACK");
  return done;
}

// The statement's outcome as the store's answer: true when it worked, false
// (no error) for a taken unique key.
Result<bool> answerOf(const PgResult& r, const PgConnection& c) {
  switch (outcomeOf(r)) {
    case PgOutcome::Ok: return {true, ""};
    case PgOutcome::Duplicate: return {false, ""};
    default: return Result<bool>::failed(errorOf(r, c));
  }
}

}  // namespace

Result<std::unique_ptr<PgStore>> PgStore::open(const std::string& conninfo, std::size_t poolSize) {
  using R = Result<std::unique_ptr<PgStore>>;
  std::unique_ptr<PgStore> store(new PgStore(conninfo, poolSize));
  // Taking one lease proves that the server can be reached. It ends on return, which leaves its
  // connection idle in the pool for the first job.
  auto lease = store->pool_.acquire();
  if (!lease.ok()) return R::failed(lease.error);
  return {std::move(store), ""};
}

Result<PgResult> PgStore::run(const Sql& sql, const Params& params) {
  // At most two attempts. The lease lives inside the loop body, so a broken connection is given
  // back, closed and its slot freed before the next acquire(); held any longer, it would make a
  // pool of one wait for itself.
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_.acquire();
    if (!lease.ok()) return Result<PgResult>::failed(lease.error);
    PgResult r = lease.value->run(sql, params);
    if (outcomeOf(r) == PgOutcome::Ok) return {std::move(r), ""};
    // A pooled connection the server dropped (a restart, a failover) fails
    // its next statement; a read is asked again on a fresh one. A write is
    // not: it may have been done before the connection broke.
    if (!sql.readOnly || attempt > 0 || !lease.value->broken()) {
      // A taken unique key ends here too, as a plain failure. Inserts that must tell it apart hold
      // a lease themselves and use answerOf().
      return Result<PgResult>::failed(errorOf(r, *lease.value));
    }
  }
}

Result<std::int64_t> PgStore::change(const Sql& sql, const Params& params) {
  auto done = run(sql, params);
  if (!done.ok()) return Result<std::int64_t>::failed(done.error);
  // libpq gives the number of affected rows as text, "3" for three. Zero rows is a success, so
  // callers that need a match must check the count.
  return {std::strtoll(PQcmdTuples(done.value.get()), nullptr, 10), ""};
}

// Runs the missing steps one by one on a single lease and returns the version reached. Each round
// reads the version from the database again, so steps that another instance made in between are
// skipped.
Result<int> PgStore::migrate() {
  auto lease = pool_.acquire();
  if (!lease.ok()) return Result<int>::failed(lease.error);
  int version = 0;
  for (;;) {
    auto stepped = migrateStep(*lease.value, version);
    if (!stepped.ok()) return Result<int>::failed(stepped.error);
    if (!stepped.value) return {version, ""};
  }
}

// One step in its own transaction, under a lock every instance takes, so two
// starting at once never both run it. False when there was none left.
Result<bool> PgStore::migrateStep(PgConnection& c, int& version) {
  const int newest = int(std::size(postgresMigrations));
  bool stepped = false;
  auto done = inTransaction(c, [&](PgConnection& c) -> Result<bool> {
    // The lock lasts until the transaction ends, so COMMIT and ROLLBACK both release it. It comes
    // before CREATE TABLE, since two sessions running IF NOT EXISTS at the same moment can still
    // collide.
    PgResult lock = c.exec(
        "SELECT pg_advisory_xact_lock(4247510127);"
        "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
    if (outcomeOf(lock) != PgOutcome::Ok) return Result<bool>::failed(errorOf(lock, c));
    // Read after the lock is held: an instance that had to wait then sees the version the other
    // one committed, and does not repeat its step.
    PgResult found = c.run(versionSql);
    if (outcomeOf(found) != PgOutcome::Ok) return Result<bool>::failed(errorOf(found, c));
    version = int(integerAt(found, 0, 0));
    // A program that knows fewer steps than the database has stops here, before it touches tables
    // whose layout it does not know.
    if (version > newest) {
      return Result<bool>::failed("the database is newer (version " + std::to_string(version) +
                                  ") than this zq-desk (" + std::to_string(newest) + ")");
    }
    // True, so that the transaction commits and keeps a schema_version table just made; stepped
    // stays false, which ends the loop in migrate().
    if (version == newest) return {true, ""};
    // The version counts the steps done, so it is also the index of the next one: at version 1
    // this picks postgresMigrations[1], the step that is noted as 2.
    const std::string step(postgresMigrations[version]);
    // Sent with exec(), because a step holds several statements and a prepared statement can hold
    // just one.
    PgResult made = c.exec(step.c_str());
    if (outcomeOf(made) != PgOutcome::Ok) {
      return Result<bool>::failed("migration " + std::to_string(version + 1) + ": " +
                                  errorOf(made, c));
    }
    // Noted in the same transaction as the step, so a crash cannot leave a step done but
    // unrecorded, or recorded but not done.
    PgResult noted = c.run(addVersionSql, Params().add(std::int64_t(version + 1)));
    if (outcomeOf(noted) != PgOutcome::Ok) return Result<bool>::failed(errorOf(noted, c));
    ++version;
    stepped = true;
    return {true, ""};
  });
  if (!done.ok()) return done;
  return {stepped, ""};
}

// False means that an open request already has the code; nothing is stored then. r.id is set
// before COMMIT, so it counts only when the answer is true.
Result<bool> PgStore::insertRequest(PairingRequest& r, const AuditEntry* audit) {
  auto lease = pool_.acquire();
  if (!lease.ok()) return Result<bool>::failed(lease.error);
  return inTransaction(*lease.value, [&](PgConnection& c) -> Result<bool> {
    Params p;
    p.add(r.code).add(r.customer).add(r.state).add(r.rustdeskID).add(r.platform);
    p.add(r.createdAt).add(r.changedAt).add(r.expiresAt).add(r.note).add(r.takenBy);
    PgResult made = c.run(insertRequestSql, p);
    auto answer = answerOf(made, c);
    if (!answer.ok() || !answer.value) return answer;
    r.id = integerAt(made, 0, 0);
    if (!audit) return {true, ""};
    // The entry gets the id just made, whatever audit->requestID holds.
    return answerOf(c.run(insertAuditSql, auditParams(*audit, r.id)), c);
  });
}

Result<std::optional<PairingRequest>> PgStore::findRequest(std::string_view code) {
  return firstOf<PairingRequest>(run(findRequestSql, Params().add(code)), requestAt);
}

// Saves the request only if it is still in expectedState. When two instances both read 'ready' and
// both save 'connected', the second finds the state changed, matches no row and gets false. The
// code, customer and creation time are not written.
Result<bool> PgStore::updateRequest(const PairingRequest& r, std::string_view expectedState,
                                    const AuditEntry* audit) {
  auto lease = pool_.acquire();
  if (!lease.ok()) return Result<bool>::failed(lease.error);
  return inTransaction(*lease.value, [&](PgConnection& c) -> Result<bool> {
    Params p;
    p.add(r.id).add(r.state).add(r.rustdeskID).add(r.platform).add(r.changedAt).add(r.expiresAt);
    p.add(r.note).add(r.takenBy).add(expectedState);
    PgResult changed = c.run(updateRequestSql, p);
    // A duplicate is possible here, when a closed request goes back to an open state while another
    // open one has its code. It counts as a failure, since false is kept for a request that did
    // not match.
    if (outcomeOf(changed) != PgOutcome::Ok) return Result<bool>::failed(errorOf(changed, c));
    // The id is the primary key, so the count is 0 or 1. Zero means the request is gone or in
    // another state; returning false rolls back and leaves no audit entry.
    if (std::string_view(PQcmdTuples(changed.get())) != "1") return {false, ""};
    if (!audit) return {true, ""};
    // An entry that names its own request keeps it; 0 stands for the request being updated.
    const std::int64_t requestID = audit->requestID ? audit->requestID : r.id;
    PgResult noted = c.run(insertAuditSql, auditParams(*audit, requestID));
    if (outcomeOf(noted) != PgOutcome::Ok) return Result<bool>::failed(errorOf(noted, c));
    return {true, ""};
  });
}

Result<std::vector<PairingRequest>> PgStore::openRequests(std::int64_t now) {
  return rowsOf<PairingRequest>(run(openRequestsSql, Params().add(now)), requestAt);
}

// Replaces the whole set of findings: those absent from items are gone afterwards, and an empty
// list clears them. A name given twice breaks the primary key (request_id, name); the rollback
// then brings the earlier findings back.
Result<bool> PgStore::saveChecks(std::int64_t requestID, const std::vector<CheckItem>& items,
                                 std::int64_t at) {
  auto lease = pool_.acquire();
  if (!lease.ok()) return Result<bool>::failed(lease.error);
  return inTransaction(*lease.value, [&](PgConnection& c) -> Result<bool> {
    PgResult cleared = c.run(deleteChecksSql, Params().add(requestID));
    if (outcomeOf(cleared) != PgOutcome::Ok) return Result<bool>::failed(errorOf(cleared, c));
    for (const CheckItem& item : items) {
      PgResult added =
          c.run(insertCheckSql, Params().add(requestID).add(item.name).add(item.value).add(at));
      if (outcomeOf(added) != PgOutcome::Ok) return Result<bool>::failed(errorOf(added, c));
    }
    return {true, ""};
  });
}

Result<std::vector<CheckItem>> PgStore::checksOf(std::int64_t requestID) {
  return rowsOf<CheckItem>(run(checksOfSql, Params().add(requestID)),
                           [](const PgResult& r, int row) {
                             return CheckItem{textAt(r, row, 0), textAt(r, row, 1)};
                           });
}

// One statement commits by itself, so no transaction is opened. The lease is held here rather than
// in run() so that a taken name comes back as false; a.id is then left as it was.
Result<bool> PgStore::insertAccount(Account& a) {
  auto lease = pool_.acquire();
  if (!lease.ok()) return Result<bool>::failed(lease.error);
  Params p;
  p.add(a.name).add(a.displayName).add(a.role).add(a.passwordHash).add(a.active).add(a.createdAt);
  PgResult made = lease.value->run(insertAccountSql, p);
  auto answer = answerOf(made, *lease.value);
  if (answer.ok() && answer.value) a.id = integerAt(made, 0, 0);
  return answer;
}

Result<std::optional<Account>> PgStore::findAccount(std::string_view name) {
  return firstOf<Account>(run(findAccountSql, Params().add(name)), accountAt);
}

Result<std::optional<Account>> PgStore::accountByID(std::int64_t id) {
  return firstOf<Account>(run(accountByIDSql, Params().add(id)), accountAt);
}

Result<std::vector<Account>> PgStore::accounts() {
  return rowsOf<Account>(run(accountsSql, {}), accountAt);
}

// The name is not among the columns written, so a changed a.name is ignored. False means that no
// account has this id.
Result<bool> PgStore::updateAccount(const Account& a) {
  auto changed =
      change(updateAccountSql,
             Params().add(a.id).add(a.displayName).add(a.role).add(a.passwordHash).add(a.active));
  if (!changed.ok()) return Result<bool>::failed(changed.error);
  return {changed.value == 1, ""};
}

// False for a token hash already stored. An account id that does not exist breaks the foreign key
// and is a failure instead.
Result<bool> PgStore::insertSession(const Session& s) {
  auto lease = pool_.acquire();
  if (!lease.ok()) return Result<bool>::failed(lease.error);
  Params p;
  p.add(s.tokenHash)
      .add(s.accountID)
      .add(s.address)
      .add(s.createdAt)
      .add(s.lastSeenAt)
      .add(s.expiresAt);
  return answerOf(lease.value->run(insertSessionSql, p), *lease.value);
}

Result<std::optional<Session>> PgStore::findSession(std::string_view tokenHash) {
  return firstOf<Session>(run(findSessionSql, Params().add(tokenHash)), sessionAt);
}

// Updates and does not insert, so a session deleted meanwhile is not brought back; the caller gets
// false.
Result<bool> PgStore::touchSession(std::string_view tokenHash, std::int64_t lastSeenAt,
                                   std::int64_t expiresAt) {
  auto changed = change(touchSessionSql, Params().add(tokenHash).add(lastSeenAt).add(expiresAt));
  if (!changed.ok()) return Result<bool>::failed(changed.error);
  return {changed.value == 1, ""};
}

Result<bool> PgStore::deleteSession(std::string_view tokenHash) {
  auto changed = change(deleteSessionSql, Params().add(tokenHash));
  if (!changed.ok()) return Result<bool>::failed(changed.error);
  return {changed.value == 1, ""};
}

// Returns how many sessions were deleted; an account without any gives 0, not an error.
Result<std::int64_t> PgStore::deleteSessionsOf(std::int64_t accountID) {
  return change(deleteSessionsOfSql, Params().add(accountID));
}

// Goes through run(), and its statement is not marked readOnly, so a broken connection gives an
// error and not a second entry. Here e.requestID is stored as it stands, 0 included.
Result<bool> PgStore::appendAudit(AuditEntry& e) {
  auto made = run(insertAuditSql, auditParams(e, e.requestID));
  if (!made.ok()) return Result<bool>::failed(made.error);
  e.id = integerAt(made.value, 0, 0);
  return {true, ""};
}

Result<std::vector<AuditEntry>> PgStore::auditOf(std::int64_t requestID) {
  return rowsOf<AuditEntry>(run(auditOfSql, Params().add(requestID)), auditAt);
}

Result<std::vector<AuditEntry>> PgStore::auditBetween(std::int64_t from, std::int64_t to) {
  return rowsOf<AuditEntry>(run(auditBetweenSql, Params().add(from).add(to)), auditAt);
}

Result<std::int64_t> PgStore::pruneAudit(std::int64_t before) {
  return change(pruneAuditSql, Params().add(before));
}

Result<bool> PgStore::ping() {
  auto done = run(pingSql, {});
  if (!done.ok()) return Result<bool>::failed(done.error);
  return {true, ""};
}

// Refills a bucket for the time passed, up to capacity, and takes one token if asked and there is
// one. With capacity 5 and perMilli 0.001, a row holding 0.5 tokens stands at 2.5 after 2000 ms:
// taking stores 1.5. After 300 ms it stands at 0.8: nothing is taken and 0.8 is stored. The limit
// just below 1 in takeBucketSql lets a level that rounding left slightly short still count as a
// whole token.
Result<SharedBuckets::Level> PgStore::settleBucket(std::string_view limit, std::string_view address,
                                                   double capacity, double perMilli,
                                                   std::int64_t nowMillis, bool taking) {
  using R = Result<Level>;
  char numbers[2][32];
  // Seventeen significant digits are enough to read the same double back, and the longest such
  // text fits in 32 bytes.
  std::snprintf(numbers[0], sizeof numbers[0], "%.17g", capacity);
  std::snprintf(numbers[1], sizeof numbers[1], "%.17g", perMilli);
  Params p;
  // The string_view casts below matter: a bare char array would convert to bool and pick that
  // overload of add(), sending "t" in place of the number.
  p.add(limit)
      .add(address)
      .add(std::string_view(numbers[0]))
      .add(std::string_view(numbers[1]))
      .add(nowMillis);
  auto done = run(taking ? takeBucketSql : lookBucketSql, p);
  if (!done.ok()) return R::failed(done.error);
  // Can happen when looking; the INSERT or UPDATE of takeBucketSql returns its row either way.
  if (PQntuples(done.value.get()) == 0) return {Level{capacity, false}, ""};  // never taken: full
  const double tokens = std::strtod(PQgetvalue(done.value.get(), 0, 0), nullptr);
  if (!taking) return {Level{tokens, false}, ""};
  const bool taken = textAt(done.value, 0, 1) == "t";
  // The level reported is the one before the token was taken: 1.5 stored and taken gives 2.5,
  // while a refused 0.8 is given as it is.
  return {Level{taken ? tokens + 1 : tokens, taken}, ""};
}

// A deleted bucket counts as full again, so idleSinceMillis should lie at least one full refill
// back: 5000 ms for capacity 5 at 0.001 per millisecond. Looking does not move the row's time, so
// a bucket that is merely looked at still counts as idle.
Result<std::int64_t> PgStore::pruneBuckets(std::string_view limit, std::int64_t idleSinceMillis) {
  return change(pruneBucketsSql, Params().add(limit).add(idleSinceMillis));
}

}  // namespace zq::desk
