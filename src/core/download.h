// Keeps a fresh RustDesk in the working folder.
#pragma once

#include <string>

#include "error.h"

namespace zq {

struct PathResult {
  std::string path;
  Error error;
};

std::string configDir();
std::string downloadURL();
// The path of a fresh RustDesk, fetched when missing or 14 days old.
PathResult ensureRustDesk();
Error download(const std::string& url, const std::string& destination);

}  // namespace zq
