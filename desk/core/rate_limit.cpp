/*
 * Settles token buckets in two layers. Each call first updates this process's own bucket under the
 * mutex, then, when sharing is on, asks the shared one with the lock released. The local count is
 * kept up even then, so it can decide when the store fails.
 */
#include "rate_limit.h"

#include <algorithm>
#include <cmath>

namespace zq::desk {

RateLimiter::RateLimiter(const Clock& clock, std::int64_t count, std::int64_t windowSeconds,
                         std::size_t maxAddresses)
    : clock_(clock),
      capacity_(double(count)),
      perMilli_(double(count) / (double(windowSeconds) * 1000.0)),
      maxAddresses_(std::max<std::size_t>(maxAddresses, 1)),
      windowMillis_(windowSeconds * 1000) {}

void RateLimiter::share(SharedBuckets& buckets, std::string limitName, Look look) {
  std::lock_guard lock(mutex_);
  shared_ = &buckets;
  limitName_ = std::move(limitName);
  look_ = look;
}

std::int64_t RateLimiter::take(const std::string& address) { return settle(address, true); }
std::int64_t RateLimiter::blocked(const std::string& address) { return settle(address, false); }

std::int64_t RateLimiter::settle(const std::string& address, bool taking) {
  const std::int64_t now = clock_.nowMillis();
  // A look also refills the local bucket and marks the address as recently used; it only spends
  // nothing.
  const Local local = settleLocal(address, taking, now);
  const bool lookHere = !taking && !local.recentlyTaken && look_ == Look::afterOwnTake;
  if (!shared_ || lookHere) return local.wait;
  auto level = shared_->settleBucket(limitName_, address, capacity_, perMilli_, now, taking);
  if (!level.ok()) return local.wait;
  // Now and then the buckets nobody touched for a window go; they are full.
  if (taking && ++sharedTakes_ % 1024 == 0) shared_->pruneBuckets(limitName_, now - windowMillis_);
  if (level.value.taken) return 0;
  return waitFor(level.value.tokens);
}

RateLimiter::Local RateLimiter::settleLocal(const std::string& address, bool taking, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxAddresses_) {
      // The list's last address is the least recently used. The limit is at least 1, so a full map
      // means the list isn't empty.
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
  // The bucket's time never moves back; otherwise a clock that stepped back and caught up would
  // refill the same span twice.
  b.at = std::max(b.at, now);
  const std::int64_t wait = waitFor(b.tokens);
  if (taking) {
    // A refused take is noted too, so later looks keep asking the shared bucket.
    b.takenAt = now;
    if (wait == 0) b.tokens = std::max(0.0, b.tokens - 1.0);
  }
  return {wait, b.takenAt >= 0 && now - b.takenAt < windowMillis_};
}

// A token is whole up to rounding: 900 s at 4 an hour refill one, not 0.9999999.
constexpr double wholeToken = 1.0 - 1e-9;

std::int64_t RateLimiter::waitFor(double tokens) const {
  if (tokens >= wholeToken) return 0;
  const double waitMillis = (1.0 - tokens) / perMilli_;
  // At 4 an hour an empty bucket waits 900 s and a half-full token 450 s. The small subtraction
  // keeps rounding from turning 900 into 901.
  return std::max<std::int64_t>(1, std::int64_t(std::ceil(waitMillis / 1000.0 - 1e-6)));
}

}  // namespace zq::desk
