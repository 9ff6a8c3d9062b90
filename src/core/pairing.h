// Registers the ID under the pairing code and follows the request's state.
#pragma once

#include <string>

namespace zq {

enum class PairOutcome { Paired = 0, Fallback = 1, Closed = 2, Rejected = 3 };

PairOutcome pairRemote(const std::string& code, const std::string& id);
// Runs until the request is final or gone, or two hours have passed.
void followPairingStatus(const std::string& code);

}  // namespace zq
