/*
 * Keeps the one Services object through which the program reaches its replaceable parts, and
 * implements the clock with the standard library.
 */
#include "seams.h"

#include <thread>

namespace zq {

Services& services() {
  static Services current;
  return current;
}

std::chrono::steady_clock::time_point SystemClock::now() {
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wallNow() {
  return std::chrono::system_clock::now();
}

void SystemClock::sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace zq
