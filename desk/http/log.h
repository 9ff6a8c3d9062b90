// The desk's two logs: Dutch event lines on standard error, and the access
// log, one JSON object a line. Neither carries a code, a RustDesk ID, a
// query string or a secret.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace zq::desk {

class Log {
 public:
  void say(std::string_view line);

 private:
  std::mutex mutex_;
};

struct AccessEntry {
  std::string_view address;
  std::string_view method;
  std::string_view route;  // the route's pattern, such as /d/{code}: never the path itself
  int status = 0;
  std::uint64_t bytes = 0;
  double millis = 0;
};

class AccessLog {
 public:
  // "-" writes to standard output.
  bool open(const std::string& target);
  void write(const AccessEntry& e);
  ~AccessLog();

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool own_ = false;
};

}  // namespace zq::desk
