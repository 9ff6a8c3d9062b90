/*
 * Opens libpq connections, runs prepared statements on them, turns results into outcomes and plain
 * values, and lends the connections out from a bounded pool. PgPool::acquire() hands over an idle
 * connection or opens one through PgConnection::open(); the Lease returns it through giveBack(),
 * which keeps or closes it. The pool's mutex guards idle_ and open_, and freed_ wakes a thread
 * waiting for a connection or a free slot.
 */
#include "pg_connection.h"

#include <cstdlib>
#include <cstring>

namespace zq::desk {

PGconn* connectTo(const std::string& conninfo) {
  // An unreachable server must not hold an I/O thread for long; a
  // connect_timeout in the URI itself comes later and wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"5", conninfo.c_str(), nullptr};
  // The 1 (expand_dbname) makes libpq parse dbname as a whole connection string or URI, not as a
  // bare database name.
  return PQconnectdbParams(keys, values, 1);
}

Result<std::unique_ptr<PgConnection>> PgConnection::open(const std::string& conninfo) {
  using R = Result<std::unique_ptr<PgConnection>>;
  PGconn* conn = connectTo(conninfo);
  if (!conn) return R::failed("out of memory");
  // Owned before the status check: a failed connect still returns a PGconn that needs PQfinish.
  std::unique_ptr<PgConnection> c(new PgConnection(conn));
  if (c->broken()) return R::failed(c->error());
  // The server's notices ("already exists, skipping") are not errors.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // Times and text the same on every server, whatever its defaults.
  PgResult set(PQexec(conn, "SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'"));
  // PQexec reports the last command, or the one that failed, so this covers both SETs.
  if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) return R::failed(c->error());
  return {std::move(c), ""};
}

std::string PgConnection::error() const {
  std::string message = PQerrorMessage(conn_);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "PostgreSQL failed" : message;
}

PgResult PgConnection::run(const Sql& sql, const Params& params) {
  if (!prepared_.count(sql.name)) {
    PgResult made(PQprepare(conn_, sql.name, sql.text, 0, nullptr));
    // A failed prepare is returned as the statement's result and not recorded, so the next call
    // prepares again.
    if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) return made;
    prepared_.insert(sql.name);
  }
  std::vector<const char*> values;
  values.reserve(params.values.size());
  for (const auto& v : params.values) values.push_back(v.c_str());
  return PgResult(
      PQexecPrepared(conn_, sql.name, int(values.size()), values.data(), nullptr, nullptr, 0));
}

PgResult PgConnection::exec(const char* fixedSql) { return PgResult(PQexec(conn_, fixedSql)); }

PgOutcome outcomeOf(const PgResult& r) {
  const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PgOutcome::Ok;
  const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
  if (state && std::strcmp(state, "23505") == 0) return PgOutcome::Duplicate;  // unique_violation
  return PgOutcome::Failed;
}

std::string errorOf(const PgResult& r, const PgConnection& c) {
  const char* message = r ? PQresultErrorMessage(r.get()) : nullptr;
  if (message && *message) {
    std::string text = message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  return c.error();
}

std::int64_t integerAt(const PgResult& r, int row, int col) {
  return std::strtoll(PQgetvalue(r.get(), row, col), nullptr, 10);
}

std::string textAt(const PgResult& r, int row, int col) {
  return std::string(PQgetvalue(r.get(), row, col), std::size_t(PQgetlength(r.get(), row, col)));
}

PgPool::Lease& PgPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (pool_ && conn_) pool_->giveBack(std::move(conn_));
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

PgPool::Lease::~Lease() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
}

Result<PgPool::Lease> PgPool::acquire() {
  std::unique_lock lock(mutex_);
  // A thread that already holds a lease must not ask for another: with size_ 1 it would wait here
  // for itself.
  freed_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return {Lease(this, std::move(c)), ""};
  }
  // The slot is counted before the lock is released, so others cannot open beyond size_ while this
  // thread connects; a failed connect gives it back below.
  ++open_;
  lock.unlock();
  auto opened = PgConnection::open(conninfo_);
  if (!opened.ok()) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return Result<Lease>::failed(opened.error);
  }
  return {Lease(this, std::move(opened.value)), ""};
}

void PgPool::giveBack(std::unique_ptr<PgConnection> c) {
  std::lock_guard lock(mutex_);
  // A connection that broke (server restarted, network gone) is closed;
  // the next job opens a fresh one.
  if (c->broken() || PQtransactionStatus(c->raw()) != PQTRANS_IDLE) {
    // Also closes one left inside a transaction, which the next job would otherwise join.
    c.reset();
    --open_;
  } else {
    idle_.push_back(std::move(c));
  }
  freed_.notify_one();
}

}  // namespace zq::desk
