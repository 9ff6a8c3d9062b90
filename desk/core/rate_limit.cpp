#include "rate_limit.h"

#include <algorithm>
#include <cmath>

namespace zq::desk {

RateLimiter::RateLimiter(const Clock& clock, std::int64_t count, std::int64_t windowSeconds,
                         std::size_t maxAddresses)
    : clock_(clock),
      capacity_(double(count)),
      perMilli_(double(count) / (double(windowSeconds) * 1000.0)),
      maxAddresses_(std::max<std::size_t>(maxAddresses, 1)) {}

std::int64_t RateLimiter::take(const std::string& address) { return settle(address, true); }
std::int64_t RateLimiter::blocked(const std::string& address) { return settle(address, false); }

std::int64_t RateLimiter::settle(const std::string& address, bool taking) {
  const std::int64_t now = clock_.nowMillis();
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxAddresses_) {
      buckets_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(address);
    it = buckets_.emplace(address, Bucket{capacity_, now, ages_.begin()}).first;
  } else {
    ages_.splice(ages_.begin(), ages_, it->second.age);
  }
  Bucket& b = it->second;
  // A clock that steps back refills nothing.
  b.tokens = std::min(capacity_, b.tokens + double(std::max<std::int64_t>(now - b.at, 0)) * perMilli_);
  b.at = std::max(b.at, now);
  if (b.tokens >= 1.0) {
    if (taking) b.tokens -= 1.0;
    return 0;
  }
  const double waitMillis = (1.0 - b.tokens) / perMilli_;
  return std::max<std::int64_t>(1, std::int64_t(std::ceil(waitMillis / 1000.0)));
}

}  // namespace zq::desk
