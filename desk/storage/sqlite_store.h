// The embedded default: one SQLite file in WAL mode. synchronous=FULL syncs
// the log at every commit, so a stored row survives the process being
// killed, and the machine losing power, once the call returns.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>

#include "store.h"

namespace zq::desk {

class SqliteStore final : public Store {
 public:
  // Opens (or makes) the file; an error says why it cannot.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path);
  ~SqliteStore() override;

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
  Result<bool> touchSession(std::string_view tokenHash, std::int64_t lastSeenAt, std::int64_t expiresAt) override;
  Result<bool> deleteSession(std::string_view tokenHash) override;
  Result<std::int64_t> deleteSessionsOf(std::int64_t accountID) override;
  Result<bool> appendAudit(AuditEntry& entry) override;
  Result<std::vector<AuditEntry>> auditOf(std::int64_t requestID) override;
  Result<std::vector<AuditEntry>> auditBetween(std::int64_t from, std::int64_t to) override;
  Result<std::int64_t> pruneAudit(std::int64_t before) override;
  Result<bool> ping() override;
  // Whether another connection (a command, another process) committed a
  // change since the last call: SQLite's data_version.
  bool changedElsewhere();

 private:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  std::string lastError() const;
  // The callers hold mutex_.
  bool begin();
  void rollback();
  bool commit();
  bool writeAudit(const AuditEntry& entry, std::int64_t requestID, std::int64_t* id);
  template <class T>
  Result<T> failedNow();

  sqlite3* db_;
  sqlite3_stmt* findStatement_ = nullptr;
  std::int64_t dataVersion_ = -1;  // prepared once: every poll runs it
  // One connection, one writer at a time: the statements are short.
  std::mutex mutex_;
};

}  // namespace zq::desk
