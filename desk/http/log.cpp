#include "log.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>

namespace zq::desk {

namespace {
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return text;
}
}  // namespace

void Log::say(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s zq-desk: %.*s\n", utcNow().c_str(), int(line.size()), line.data());
  std::fflush(stderr);
}

bool AccessLog::open(const std::string& target) {
  if (target == "-") {
    file_ = stdout;
    return true;
  }
  file_ = std::fopen(target.c_str(), "ae");
  own_ = file_ != nullptr;
  return own_;
}

AccessLog::~AccessLog() {
  if (own_) std::fclose(file_);
}

// One value as JSON; what is not UTF-8 (a method from outside may hold
// anything) is replaced.
static std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every request writes a line: composed directly, in the members' sorted
// order, rather than through a JSON object (the cost showed in profiles).
void AccessLog::write(const AccessEntry& e) {
  if (!file_) return;
  std::string text;
  text.reserve(192);
  text += "{\"address\":";
  text += jsonText(e.address);
  text += ",\"bytes\":";
  text += std::to_string(e.bytes);
  text += ",\"method\":";
  text += jsonText(e.method);
  text += ",\"ms\":";
  text += jsonText(double(std::int64_t(e.millis * 10)) / 10);
  text += ",\"route\":";
  text += jsonText(e.route);
  text += ",\"status\":";
  text += std::to_string(e.status);
  text += ",\"time\":\"";
  text += utcNow();
  text += "\"}\n";
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace zq::desk
