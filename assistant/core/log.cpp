#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "app_dir.h"
#include "paths.h"
#include "seams.h"

namespace zq {

namespace {
constexpr std::string_view logFileName = "rireravir.log";

std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

std::string logPath() { return joinPath(appDir(), logFileName); }

std::string localTimestamp(std::chrono::system_clock::time_point when) {
  // std::localtime shares one buffer; every caller holds the log's lock.
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (std::tm* p = std::localtime(&t)) local = *p;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void logLine(const std::string& message) {
  std::lock_guard<std::mutex> hold(logLock());
  std::filesystem::path path = fsPath(logPath());
  std::error_code ignored;
  createFolders(path.parent_path(), ignored);
  std::string line = localTimestamp(clock().wallNow());
  line += ' ';
  // Whatever a message carries from outside (a server's answer, a path, a
  // system's error text) stays on this one line.
  line += escapeControls(message);
  line += '\n';
  desktop().appendToFile(utf8Path(path), line);
}

}  // namespace zq
