// The network side: Boost.Beast on Asio, asynchronous, so thousands of
// waiting customers' keep-alive connections fit in a few threads. TLS from
// the settings' files, or plain HTTP behind the one trusted reverse proxy.
#pragma once

#include <string>

#include "log.h"
#include "settings.h"
#include "site.h"

namespace zq::desk {

// Largest request head and body; the API's bodies are a few dozen bytes.
inline constexpr std::size_t headerLimit = 8 * 1024;
inline constexpr std::size_t bodyLimit = 8 * 1024;

// Serves until SIGINT or SIGTERM. Returns a message when it cannot start.
std::string serve(const Settings& settings, Site& site, AccessLog& access, Log& log);

}  // namespace zq::desk
