// Per-address limits: a token bucket per address, refilled over a window.
// Kept in this process, or, shared, in the store all instances use.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.h"
#include "result.h"

namespace zq::desk {

// Buckets kept where every instance sees them (the store). One call settles
// a bucket at once: refill for the time passed, then take one if asked and
// there is one.
class SharedBuckets {
 public:
  virtual ~SharedBuckets() = default;
  struct Level {
    double tokens = 0;  // after the refill, before the take
    bool taken = false;
  };
  virtual Result<Level> settleBucket(std::string_view limit, std::string_view address, double capacity,
                                     double perMilli, std::int64_t nowMillis, bool taking) = 0;
  // Forgets buckets untouched since then: they are full again.
  virtual Result<std::int64_t> pruneBuckets(std::string_view limit, std::int64_t idleSinceMillis) = 0;
};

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

  // From now on the limit holds across every instance that shares `buckets`
  // under the same name. Takes go to the shared buckets; a look without
  // taking asks them only for an address this instance took for within the
  // window (any other one is not limited, or was limited on another instance
  // and is caught here at its next take), so that a harmless call costs no
  // round trip; `Look::always` asks them at every look, for a limit that
  // guards a secret, where each instance's one look more would be one guess
  // more. When the store fails, this instance's own count decides.
  enum class Look { afterOwnTake, always };
  // Before the first call.
  void share(SharedBuckets& buckets, std::string limitName, Look look = Look::afterOwnTake);

 private:
  struct Bucket {
    double tokens;
    std::int64_t at;  // milliseconds
    std::list<std::string>::iterator age;
    std::int64_t takenAt = -1;  // the last take, milliseconds; -1: none
  };
  struct Local {
    std::int64_t wait;
    bool recentlyTaken;
  };
  std::int64_t settle(const std::string& address, bool taking);
  Local settleLocal(const std::string& address, bool taking, std::int64_t now);
  std::int64_t waitFor(double tokens) const;

  const Clock& clock_;
  double capacity_;
  double perMilli_;
  std::size_t maxAddresses_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> ages_;  // most recently used first
  std::int64_t windowMillis_;
  SharedBuckets* shared_ = nullptr;
  std::string limitName_;
  Look look_ = Look::afterOwnTake;
  std::atomic<std::uint32_t> sharedTakes_{0};
};

}  // namespace zq::desk
