// The assistant's job: RustDesk present, configured, running, its ID handed on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "error.h"

namespace zq {

// One hand-over at a time: a second one may begin only when none runs and
// none has succeeded (a refused ID may be replaced by a typed one).
class HandOverGate {
 public:
  // False while one runs or after one succeeded.
  bool begin();
  // succeeded: nothing more to hand over; otherwise another may begin.
  void end(bool succeeded);

 private:
  enum class Phase { open, running, done };
  std::mutex lock_;
  Phase phase_ = Phase::open;
};

// What start-up hands to the preparation and to the typed ID's path.
struct HandOver {
  // From the program's own name; empty when it carries none.
  std::string pairingCode;
  // Starts following the request's status in the background and returns at once.
  std::function<void(const std::string& code)> startFollow;
  // Starts watchID in the background and returns at once; empty: the ID is not watched.
  std::function<void(const std::string& id, const std::string& folder)> startWatch;
  // Shared by every copy of this hand-over.
  std::shared_ptr<HandOverGate> gate = std::make_shared<HandOverGate>();
};

Error prepare(const HandOver& handOver);
// Hands the ID over unless another hand-over runs or succeeded.
void finishWithID(const HandOver& handOver, const std::string& id);
// Keeps only the digits of what the customer typed; true when they form an ID
// (also when a hand-over already runs or succeeded: then nothing more starts).
bool submitManualID(const HandOver& handOver, const std::string& typed);

// Reads the ID in folder's RustDesk.toml every 2 s for up to two hours, until
// the request is final. A new ID goes to the clipboard and the record and,
// with a pairing code, is registered under the same code.
void watchID(const std::string& pairingCode, std::string id, const std::string& folder);
// Ends the RustDesk that this run started, once the help desk is done.
void closeUp();

}  // namespace zq
