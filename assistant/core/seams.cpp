/*
 * Gives Desktop its default file handling, holds the one Services object that the whole program
 * shares, and backs the clock with real time and real sleeping.
 */
#include "seams.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "paths.h"

namespace zq {

Error Desktop::makeOwnFolder(const std::string& folder) {
  std::error_code ec;
  createFolders(fsPath(folder), ec);
  if (ec) return Error(folder + " aanmaken: " + ec.message());
  return {};
}

bool Desktop::appendToFile(const std::string& path, std::string_view text) {
  std::error_code ignored;
  const std::filesystem::path file = fsPath(path);
  // Asked before the stream opens, because opening creates the file; an existing file keeps the
  // rights it has.
  const bool existed = std::filesystem::exists(file, ignored);
  std::ofstream out(file, std::ios::out | std::ios::app | std::ios::binary);
  if (!out) return false;
  if (!existed) keepToOwnerWrite(file);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

Services& services() {
  // Its pointers start out null, so http(), desktop() and clock() may be used only after they are
  // set.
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
