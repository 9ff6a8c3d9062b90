// libpq, wrapped: connections and results as RAII handles, statements sent
// apart from their parameters (prepared once per connection, by name), and a
// small pool, since handlers run on every I/O thread at once.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "result.h"

namespace zq::desk {

struct PgResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// A statement: a fixed name and fixed text; values only ever travel as
// parameters ($1, $2, ...).
struct Sql {
  const char* name;
  const char* text;
  bool readOnly = false;  // may be sent again on a fresh connection
};

// libpq's connect, with a bound on the time it waits.
PGconn* connectTo(const std::string& conninfo);

// A statement's parameters, as text.
class Params {
 public:
  Params& add(std::string_view text) {
    values.emplace_back(text);
    return *this;
  }
  Params& add(std::int64_t number) {
    values.push_back(std::to_string(number));
    return *this;
  }
  Params& add(bool yes) {
    values.emplace_back(yes ? "t" : "f");
    return *this;
  }
  std::vector<std::string> values;
};

class PgConnection {
 public:
  static Result<std::unique_ptr<PgConnection>> open(const std::string& conninfo);
  ~PgConnection() { PQfinish(conn_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs the statement, preparing it on this connection on first use.
  PgResult run(const Sql& sql, const Params& params = {});
  // Fixed text only (transactions, the schema), never with a value in it.
  PgResult exec(const char* fixedSql);
  bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }
  std::string error() const;
  PGconn* raw() { return conn_; }

 private:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  PGconn* conn_;
  std::unordered_set<std::string> prepared_;
};

// The outcome of a result: fine, a unique key taken, or failed.
enum class PgOutcome { Ok, Duplicate, Failed };
PgOutcome outcomeOf(const PgResult& r);
std::string errorOf(const PgResult& r, const PgConnection& c);
std::int64_t integerAt(const PgResult& r, int row, int col);
std::string textAt(const PgResult& r, int row, int col);

class PgPool {
 public:
  PgPool(std::string conninfo, std::size_t size)
      : conninfo_(std::move(conninfo)), size_(size ? size : 1) {}

  // A connection of the pool for one job; back in the pool when it ends,
  // or closed when it broke (a new one is opened on demand).
  class Lease {
   public:
    Lease() = default;
    Lease(PgPool* pool, std::unique_ptr<PgConnection> c) : pool_(pool), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    PgConnection* operator->() { return conn_.get(); }
    PgConnection& operator*() { return *conn_; }

   private:
    PgPool* pool_ = nullptr;
    std::unique_ptr<PgConnection> conn_;
  };

  Result<Lease> acquire();

 private:
  void giveBack(std::unique_ptr<PgConnection> c);

  const std::string conninfo_;
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::size_t open_ = 0;  // idle and leased
};

}  // namespace zq::desk
