// Registers the ID under the pairing code and follows the request's state.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "error.h"

namespace zq {

enum class PairOutcome { Paired = 0, Fallback = 1, Closed = 2, Rejected = 3 };

// What one pairing API response said. http comes from the response line only.
struct apiResult {
  int http = 0;
  std::string status;
  std::string code;
};

// The request's fields; sent as compact JSON with the keys in byte order.
using PairingFields = std::map<std::string, std::string>;

struct PairingReply {
  apiResult result;
  Error error;  // set only when no response arrived; then result is empty
};

// Reads `status` and `code` from an answer's body; http stays 0.
apiResult readAnswer(const std::string& body);

// POSTs the fields to supportBase + "/api/v1" + path with a 20-second limit.
PairingReply pairingPost(const std::string& path, const PairingFields& fields);

// completed, expired, revoked: the help desk is done.
bool isFinalState(const std::string& status);

PairOutcome pairRemote(const std::string& code, const std::string& id);
// Runs until the request is final or gone, or two hours have passed. whenDone
// runs once the request is final or gone, before the record shows it.
void followPairingStatus(const std::string& code, const std::function<void()>& whenDone = {});

}  // namespace zq
