// Per-address limits: a token bucket per address, refilled over a window.
// Kept in this process; with several instances the limit is per instance
// until the store takes the buckets over.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "clock.h"

namespace zq::desk {

class RateLimiter {
 public:
  // Up to `count` takes per `windowSeconds` for each address; at most
  // maxAddresses buckets are kept (the least recently used go first).
  RateLimiter(const Clock& clock, std::int64_t count, std::int64_t windowSeconds,
              std::size_t maxAddresses = 100000);

  // 0 when allowed, else the whole seconds to wait before the next take counts.
  std::int64_t take(const std::string& address);
  // The same answer without taking: a refused address stays refused even for
  // calls that would not take.
  std::int64_t blocked(const std::string& address);

 private:
  struct Bucket {
    double tokens;
    std::int64_t at;  // milliseconds
    std::list<std::string>::iterator age;
  };
  std::int64_t settle(const std::string& address, bool taking);

  const Clock& clock_;
  double capacity_;
  double perMilli_;
  std::size_t maxAddresses_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> ages_;  // most recently used first
};

}  // namespace zq::desk
