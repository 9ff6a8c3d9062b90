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
  Result<bool> insertRequest(PairingRequest& request) override;
  Result<std::optional<PairingRequest>> findRequest(std::string_view code) override;
  Result<bool> updateRequest(const PairingRequest& request, std::string_view expectedState) override;
  Result<bool> saveChecks(std::int64_t requestID, const std::vector<CheckItem>& items,
                          std::int64_t at) override;
  Result<std::vector<CheckItem>> checksOf(std::int64_t requestID) override;
  Result<bool> ping() override;

 private:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  std::string lastError() const;

  sqlite3* db_;
  // One connection, one writer at a time: the statements are short.
  std::mutex mutex_;
};

}  // namespace zq::desk
