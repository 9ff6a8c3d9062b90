// Stand-in until the pairing client lands.
#include "pairing.h"

namespace zq {
PairOutcome pairRemote(const std::string&, const std::string&) { return PairOutcome::Fallback; }
void followPairingStatus(const std::string&) {}
}  // namespace zq
