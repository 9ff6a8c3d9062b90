// Failures travel as values; nothing in the program throws.
#pragma once

#include <string>
#include <utility>

namespace zq {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

}  // namespace zq
