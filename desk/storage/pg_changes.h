// The change feed across instances: PostgreSQL's LISTEN/NOTIFY on one
// connection of its own, served by one thread. announce() only wakes that
// thread (never blocks an I/O thread); the thread sends the NOTIFY, and every
// instance's listener (this one's too) hears it. When the connection drops,
// the thread connects again, and tells its listener once, since changes may
// have been missed meanwhile.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "changes.h"
#include "clock.h"

namespace zq::desk {

class PgChangeFeed final : public ChangeFeed {
 public:
  explicit PgChangeFeed(std::string conninfo);
  ~PgChangeFeed() override;
  PgChangeFeed(const PgChangeFeed&) = delete;
  PgChangeFeed& operator=(const PgChangeFeed&) = delete;

  void announce() override;
  void listen(std::function<void()> onChange) override;
  // True once LISTEN is in place (tests wait for it).
  bool listening() const { return listening_; }

 private:
  void serve();
  void listenOn(PGconn* conn);
  void tell();
  bool drainWakeups();

  const std::string conninfo_;
  int wake_ = -1;  // eventfd: announcements and the stop
  std::atomic<bool> pending_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::mutex mutex_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace zq::desk
