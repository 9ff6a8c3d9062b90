// A signal that fires once; waiting returns at once after that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zq {

class OneShot {
 public:
  void fire() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      fired_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return fired_; });
  }
  // False when the limit passed first.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [this] { return fired_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool fired_ = false;
};

}  // namespace zq
