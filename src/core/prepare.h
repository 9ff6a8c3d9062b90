// The assistant's job: RustDesk present, configured, running, its ID handed on.
#pragma once

#include <functional>
#include <string>

#include "error.h"

namespace zq {

// What start-up hands to the preparation and to the typed ID's path.
struct HandOver {
  // From the program's own name; empty when it carries none.
  std::string pairingCode;
  // Starts following the request's status in the background and returns at once.
  std::function<void(const std::string& code)> startFollow;
};

Error prepare(const HandOver& handOver);
void finishWithID(const HandOver& handOver, const std::string& id);
// Keeps only the digits of what the customer typed; true when they form an ID.
bool submitManualID(const HandOver& handOver, const std::string& typed);

}  // namespace zq
