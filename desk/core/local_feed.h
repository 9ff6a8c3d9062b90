// The change feed of one process: an announcement calls the listener at once.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "changes.h"

namespace zq::desk {

class LocalChangeFeed final : public ChangeFeed {
 public:
  void announce() override {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      call = listener_;
    }
    if (call) call();
  }
  void listen(std::function<void()> onChange) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(onChange);
  }

 private:
  std::mutex mutex_;
  std::function<void()> listener_;
};

}  // namespace zq::desk
