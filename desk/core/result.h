// Failures travel as values: a Result holds either a value or a message.
#pragma once

#include <string>
#include <utility>

namespace zq::desk {

template <class T>
struct Result {
  T value{};
  std::string error;  // empty when it worked

  bool ok() const { return error.empty(); }
  static Result failed(std::string message) {
    Result r;
    r.error = std::move(message);
    return r;
  }
};

}  // namespace zq::desk
