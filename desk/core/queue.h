// The technicians' view of the requests: open ones with their findings in
// plain Dutch, who took them, how long the customer waits, and the link that
// opens RustDesk on the technician's PC.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "request.h"
#include "result.h"
#include "store.h"

namespace zq::desk {

struct Finding {
  std::string name;
  std::string value;
  std::string text;  // plain Dutch, the same on every page
};

struct QueueItem {
  PairingRequest request;
  std::optional<Account> taker;
  std::vector<Finding> checks;
  std::int64_t waitingSeconds = 0;
  std::string connectURL;  // empty without an ID
};

// One finding of the assistant in plain Dutch ("Server bereikbaar").
std::string findingText(std::string_view name, std::string_view value);
// <scheme>://connection/new/<ID>; never a password.
std::string connectURL(std::string_view scheme, std::string_view rustdeskID);

class Queue {
 public:
  Queue(Store& store, const Clock& clock, std::string connectScheme)
      : store_(store), clock_(clock), scheme_(std::move(connectScheme)) {}

  // Open requests, oldest first.
  Result<std::vector<QueueItem>> open();
  Result<QueueItem> item(const PairingRequest& request);

 private:
  Store& store_;
  const Clock& clock_;
  std::string scheme_;
};

}  // namespace zq::desk
