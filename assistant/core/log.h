// The activity log in the working folder. Logging never fails as far as the
// caller can see: a line that cannot be written is lost silently.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "format.h"

namespace zq {

// rireravir.log in the working folder.
std::string logPath();

void logLine(const std::string& message);

template <class... Args>
void logf(std::string_view format, const Args&... args) {
  logLine(formatMessage(format, args...));
}

// "2025-01-31 09:05:07" in local time.
std::string localTimestamp(std::chrono::system_clock::time_point when);

}  // namespace zq
