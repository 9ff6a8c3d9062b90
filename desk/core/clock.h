// Time for the desk's rules; tests hand in a fake.
#pragma once

#include <chrono>
#include <cstdint>

namespace zq::desk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time in milliseconds since 1970: stored with requests, so it must
  // mean the same after a restart and on another instance.
  virtual std::int64_t nowMillis() const = 0;
  std::int64_t nowSeconds() const { return nowMillis() / 1000; }
};

class SystemClock final : public Clock {
 public:
  std::int64_t nowMillis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace zq::desk
