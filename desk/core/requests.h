// The desk's rules for support requests: codes, states, expiry, the
// assistant's registration and polls, and the help desk's moves. No socket,
// no SQL: the store and the clock come in from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit.h"
#include "changes.h"
#include "clock.h"
#include "codes.h"
#include "request.h"
#include "result.h"
#include "store.h"

namespace zq::desk {

// What a call came to, in the pairing API's terms; the handlers make the
// HTTP status of it.
enum class Verdict {
  Ok,       // 200, with the state
  Unknown,  // 404: no such code (or a malformed one)
  Gone,     // 410: expired or revoked
  Closed,   // 409: already completed
  BadID,    // 422: not a RustDesk ID
  Failed,   // 500: the store failed; nothing was acknowledged
};

struct Reply {
  Verdict verdict = Verdict::Failed;
  std::string state;   // the request's state after the call, when there is one
  std::string reason;  // a short word for the answer's `code` member and the log
};

class Requests {
 public:
  // Every change is announced on `feed` (when given) once it is stored.
  Requests(Store& store, const Clock& clock, RandomSource& random, std::int64_t expirySeconds,
           ChangeFeed* feed = nullptr);

  // A new request with a fresh code, ready for the assistant. With an ID (the
  // support page) the customer's ID is already there. Recorded as made by
  // `by`: an account, the command line, or the customer on the support page.
  Result<PairingRequest> open(std::string_view customer, std::string_view rustdeskID = {},
                              std::string_view platform = {}, const Actor& by = {0, std::string(actorCustomer), ""},
                              std::string_view note = {});
  // The assistant hands over its ID; an open request takes the new one.
  Reply registerID(std::string_view code, std::string_view platform, std::string_view rustdeskID,
                   std::string_view address = {});
  Reply status(std::string_view code);
  // The assistant's pre-flight findings, kept with an open request.
  Reply saveChecks(std::string_view code, const std::vector<CheckItem>& items, std::string_view address = {});
  // The help desk moves a request on: connected, completed or revoked.
  Reply move(std::string_view code, std::string_view target,
             const Actor& by = {0, std::string(actorCommandLine), ""});
  // A technician takes an open request (also one another took: recorded).
  Reply take(std::string_view code, const Actor& by);
  // The request as it stands now (expired when its time has run out); empty
  // when the code names none.
  Result<std::optional<PairingRequest>> current(std::string_view code);
  // Expires every open request whose time has run out and prunes the record
  // older than `auditBefore`; how many requests expired.
  Result<std::int64_t> sweep(std::int64_t auditBefore);

  std::int64_t expirySeconds() const { return expirySeconds_; }
  const Clock& clock() const { return clock_; }

 private:
  Result<std::optional<PairingRequest>> load(std::string_view code);
  Result<bool> expireIfDue(PairingRequest& r);
  Reply change(PairingRequest request, std::string_view from, const AuditEntry& audit);
  void announce();

  Store& store_;
  const Clock& clock_;
  RandomSource& random_;
  std::int64_t expirySeconds_;
  ChangeFeed* feed_;
};

}  // namespace zq::desk
