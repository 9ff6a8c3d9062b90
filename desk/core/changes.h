// Live queue pages learn of changes through this: in one process it calls
// the listeners directly; with several instances on one database each
// instance's listener hears every instance's announcements.
#pragma once

#include <functional>

namespace zq::desk {

class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // After a change is durable. Cheap and never blocking: it may be called
  // on an I/O thread.
  virtual void announce() = 0;
  // The one listener of this instance (the server's fan-out to its open
  // queue pages); called on any thread, possibly for several changes at once.
  virtual void listen(std::function<void()> onChange) = 0;
};

}  // namespace zq::desk
