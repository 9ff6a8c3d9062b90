// The desk's rules for support requests: codes, states, expiry, the
// assistant's registration and polls, and the help desk's moves. No socket,
// no SQL: the store and the clock come in from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  Requests(Store& store, const Clock& clock, RandomSource& random, std::int64_t expirySeconds);

  // A new request with a fresh code, ready for the assistant. With an ID (the
  // support page) the customer's ID is already there.
  Result<PairingRequest> open(std::string_view customer, std::string_view rustdeskID = {},
                              std::string_view platform = {});
  // The assistant hands over its ID; an open request takes the new one.
  Reply registerID(std::string_view code, std::string_view platform, std::string_view rustdeskID);
  Reply status(std::string_view code);
  // The assistant's pre-flight findings, kept with an open request.
  Reply saveChecks(std::string_view code, const std::vector<CheckItem>& items);
  // The help desk moves a request on: connected, completed or revoked.
  Reply move(std::string_view code, std::string_view target);
  // The request as it stands now (expired when its time has run out); empty
  // when the code names none.
  Result<std::optional<PairingRequest>> current(std::string_view code);

  std::int64_t expirySeconds() const { return expirySeconds_; }

 private:
  Result<std::optional<PairingRequest>> load(std::string_view code);
  Reply change(PairingRequest request, std::string_view from);

  Store& store_;
  const Clock& clock_;
  RandomSource& random_;
  std::int64_t expirySeconds_;
};

}  // namespace zq::desk
