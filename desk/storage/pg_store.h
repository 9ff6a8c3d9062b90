// The store on PostgreSQL, for several instances on one database: every
// statement parameterised, a small pool of connections (handlers run on
// every I/O thread), writes durable at commit (the server's default
// synchronous commit). It also keeps the rate limits' shared buckets.
#pragma once

#include <memory>
#include <string>

#include "pg_connection.h"
#include "rate_limit.h"
#include "store.h"

namespace zq::desk {

class PgStore final : public Store, public SharedBuckets {
 public:
  // Connects once to check the database is there; `conninfo` is libpq's
  // (a postgresql:// URI). poolSize: connections kept at most.
  static Result<std::unique_ptr<PgStore>> open(const std::string& conninfo, std::size_t poolSize);

  Result<int> migrate() override;
  Result<bool> insertRequest(PairingRequest& request, const AuditEntry* audit) override;
  Result<std::optional<PairingRequest>> findRequest(std::string_view code) override;
  Result<bool> updateRequest(const PairingRequest& request, std::string_view expectedState,
                             const AuditEntry* audit) override;
  Result<std::vector<PairingRequest>> openRequests(std::int64_t now) override;
  Result<bool> saveChecks(std::int64_t requestID, const std::vector<CheckItem>& items,
                          std::int64_t at) override;
  Result<std::vector<CheckItem>> checksOf(std::int64_t requestID) override;
  Result<bool> insertAccount(Account& account) override;
  Result<std::optional<Account>> findAccount(std::string_view name) override;
  Result<std::optional<Account>> accountByID(std::int64_t id) override;
  Result<std::vector<Account>> accounts() override;
  Result<bool> updateAccount(const Account& account) override;
  Result<bool> insertSession(const Session& session) override;
  Result<std::optional<Session>> findSession(std::string_view tokenHash) override;
  Result<bool> touchSession(std::string_view tokenHash, std::int64_t lastSeenAt,
                            std::int64_t expiresAt) override;
  Result<bool> deleteSession(std::string_view tokenHash) override;
  Result<std::int64_t> deleteSessionsOf(std::int64_t accountID) override;
  Result<bool> appendAudit(AuditEntry& entry) override;
  Result<std::vector<AuditEntry>> auditOf(std::int64_t requestID) override;
  Result<std::vector<AuditEntry>> auditBetween(std::int64_t from, std::int64_t to) override;
  Result<std::int64_t> pruneAudit(std::int64_t before) override;
  Result<bool> ping() override;

  Result<Level> settleBucket(std::string_view limit, std::string_view address, double capacity,
                             double perMilli, std::int64_t nowMillis, bool taking) override;
  Result<std::int64_t> pruneBuckets(std::string_view limit, std::int64_t idleSinceMillis) override;

 private:
  PgStore(const std::string& conninfo, std::size_t poolSize) : pool_(conninfo, poolSize) {}
  // One statement on a pooled connection: its result, or the error.
  Result<PgResult> run(const Sql& sql, const Params& params);
  // Rows affected by a statement that changes rows.
  Result<std::int64_t> change(const Sql& sql, const Params& params);
  Result<bool> migrateStep(PgConnection& c, int& version);

  PgPool pool_;
};

}  // namespace zq::desk
