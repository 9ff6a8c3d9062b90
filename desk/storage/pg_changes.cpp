#include "pg_changes.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "pg_connection.h"

namespace zq::desk {

PgChangeFeed::PgChangeFeed(std::string conninfo) : conninfo_(std::move(conninfo)) {
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

PgChangeFeed::~PgChangeFeed() {
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
  close(wake_);
  // A command that changed something and ends at once must still tell the
  // running instances, even if its thread never got to send it.
  if (pending_) {
    PGconn* conn = connectTo(conninfo_);
    if (PQstatus(conn) == CONNECTION_OK) PQclear(PQexec(conn, "NOTIFY zq_desk_changes"));
    PQfinish(conn);
  }
}

void PgChangeFeed::announce() {
  pending_ = true;
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void PgChangeFeed::listen(std::function<void()> onChange) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(onChange);
}

void PgChangeFeed::tell() {
  std::lock_guard lock(mutex_);
  if (onChange_) onChange_();
}

bool PgChangeFeed::drainWakeups() {
  std::uint64_t count;
  while (read(wake_, &count, sizeof count) > 0) {
  }
  return !stopping_;
}

void PgChangeFeed::serve() {
  while (!stopping_) {
    PGconn* conn = connectTo(conninfo_);
    PGresult* listened =
        PQstatus(conn) == CONNECTION_OK ? PQexec(conn, "LISTEN zq_desk_changes") : nullptr;
    const bool ok = PQresultStatus(listened) == PGRES_COMMAND_OK;
    PQclear(listened);
    if (ok) {
      listening_ = true;
      tell();  // whatever changed while not listening
      listenOn(conn);
      listening_ = false;
    }
    PQfinish(conn);
    // The database is away: try again in a second, unless told to stop.
    pollfd wait{wake_, POLLIN, 0};
    if (!stopping_ && poll(&wait, 1, ok ? 0 : 1000) > 0) drainWakeups();
  }
}

// Until the connection fails or the feed stops: sends what was announced,
// and passes on what was heard.
void PgChangeFeed::listenOn(PGconn* conn) {
  for (;;) {
    pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents && !drainWakeups()) return;
    if (pending_.exchange(false)) {
      PGresult* sent = PQexec(conn, "NOTIFY zq_desk_changes");
      const bool ok = PQresultStatus(sent) == PGRES_COMMAND_OK;
      PQclear(sent);
      if (!ok) {
        pending_ = true;  // sent after the reconnect
        return;
      }
    }
    if (!PQconsumeInput(conn)) return;
    bool heard = false;
    while (PGnotify* n = PQnotifies(conn)) {
      heard = true;
      PQfreemem(n);
    }
    if (heard) tell();
  }
}

}  // namespace zq::desk
