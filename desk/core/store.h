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
  // code already names an open request.
  virtual Result<bool> insertRequest(PairingRequest& request) = 0;
  // The newest request that carries this code.
  virtual Result<std::optional<PairingRequest>> findRequest(std::string_view code) = 0;
  // Writes state, ID, platform and times of request.id, only while the stored
  // state is still expectedState; false when another change came first.
  virtual Result<bool> updateRequest(const PairingRequest& request, std::string_view expectedState) = 0;
  // Replaces the request's pre-flight findings.
  virtual Result<bool> saveChecks(std::int64_t requestID, const std::vector<CheckItem>& items,
                                  std::int64_t at) = 0;
  virtual Result<std::vector<CheckItem>> checksOf(std::int64_t requestID) = 0;
  // A cheap round trip, for the health endpoint.
  virtual Result<bool> ping() = 0;
};

}  // namespace zq::desk
