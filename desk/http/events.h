// The fan-out to open queue pages: the change feed's listener bumps the
// version and wakes every open event stream. Wakers only post work to their
// stream's strand, so calling them under the lock is cheap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace zq::desk {

class EventHub {
 public:
  using Waker = std::function<void()>;

  void changed() {
    ++version_;
    std::lock_guard lock(mutex_);
    for (auto& [id, wake] : wakers_) wake();
  }
  std::int64_t version() const { return version_.load(); }

  std::uint64_t subscribe(Waker wake) {
    std::lock_guard lock(mutex_);
    wakers_.emplace(++last_, std::move(wake));
    return last_;
  }
  void unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    wakers_.erase(id);
  }
  std::size_t streams() const {
    std::lock_guard lock(mutex_);
    return wakers_.size();
  }

 private:
  std::atomic<std::int64_t> version_{0};
  mutable std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, Waker> wakers_;
};

}  // namespace zq::desk
