// The one storage interface: SQLite now, PostgreSQL beside it later. Every
// write is durable when it returns. Updates are compare-and-set on the state,
// so several instances on one database never move a request twice.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "request.h"
#include "result.h"

namespace zq::desk {

class Store {
 public:
  virtual ~Store() = default;

  // Brings the schema to the newest version; run once at start.
  virtual Result<int> migrate() = 0;
  // Stores a new request and fills in its id; false (and no error) when its
  // code already names an open request. A given audit entry is written in
  // the same transaction (its requestID filled in), so the record never
  // misses a change nor tells of one that did not happen.
  virtual Result<bool> insertRequest(PairingRequest& request, const AuditEntry* audit) = 0;
  // The newest request that carries this code.
  virtual Result<std::optional<PairingRequest>> findRequest(std::string_view code) = 0;
  // Writes state, ID, platform, times, note and takenBy of request.id, only
  // while the stored state is still expectedState; false when another change
  // came first. The audit entry, when given, in the same transaction.
  virtual Result<bool> updateRequest(const PairingRequest& request, std::string_view expectedState,
                                     const AuditEntry* audit) = 0;
  // Requests in an open state (ready, connected) that have not expired at
  // `now`, oldest first: the technicians' queue.
  virtual Result<std::vector<PairingRequest>> openRequests(std::int64_t now) = 0;
  // Replaces the request's pre-flight findings.
  virtual Result<bool> saveChecks(std::int64_t requestID, const std::vector<CheckItem>& items,
                                  std::int64_t at) = 0;
  virtual Result<std::vector<CheckItem>> checksOf(std::int64_t requestID) = 0;
  // Accounts. insertAccount fills in the id; false when the name is taken.
  virtual Result<bool> insertAccount(Account& account) = 0;
  virtual Result<std::optional<Account>> findAccount(std::string_view name) = 0;
  virtual Result<std::optional<Account>> accountByID(std::int64_t id) = 0;
  virtual Result<std::vector<Account>> accounts() = 0;
  // Writes displayName, role, passwordHash and active of account.id.
  virtual Result<bool> updateAccount(const Account& account) = 0;

  // Sessions, by the hash of their token.
  virtual Result<bool> insertSession(const Session& session) = 0;
  virtual Result<std::optional<Session>> findSession(std::string_view tokenHash) = 0;
  virtual Result<bool> touchSession(std::string_view tokenHash, std::int64_t lastSeenAt,
                                    std::int64_t expiresAt) = 0;
  virtual Result<bool> deleteSession(std::string_view tokenHash) = 0;
  // Ends every session of an account (password changed, account disabled).
  virtual Result<std::int64_t> deleteSessionsOf(std::int64_t accountID) = 0;

  // The record of who did what: appended, read per request or per period
  // (from <= at < to, oldest first), pruned only by age.
  virtual Result<bool> appendAudit(AuditEntry& entry) = 0;
  virtual Result<std::vector<AuditEntry>> auditOf(std::int64_t requestID) = 0;
  virtual Result<std::vector<AuditEntry>> auditBetween(std::int64_t from, std::int64_t to) = 0;
  virtual Result<std::int64_t> pruneAudit(std::int64_t before) = 0;

  // A cheap round trip, for the health endpoint.
  virtual Result<bool> ping() = 0;
};

}  // namespace zq::desk
