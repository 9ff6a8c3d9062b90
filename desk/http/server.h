// The network side: Boost.Beast on Asio, asynchronous, so thousands of
// waiting customers' keep-alive connections fit in a few threads. TLS from
// the settings' files, or plain HTTP behind the one trusted reverse proxy.
#pragma once

#include <functional>
#include <string>

#include "events.h"
#include "log.h"
#include "settings.h"
#include "site.h"

namespace zq::desk {

// Largest request head and body; the API's bodies are a few dozen bytes.
inline constexpr std::size_t headerLimit = 8 * 1024;
inline constexpr std::size_t bodyLimit = 8 * 1024;

// What runs beside the requests: the open queue pages' event streams, the
// sweeper that expires overdue requests and prunes the record, and a look
// every second for changes made outside this process.
struct Background {
  EventHub* hub = nullptr;
  std::function<void()> sweep;
  std::function<void()> watch;
};

// Serves until SIGINT or SIGTERM. Returns a message when it cannot start.
std::string serve(const Settings& settings, Site& site, AccessLog& access, Log& log, Background background = {});

}  // namespace zq::desk
