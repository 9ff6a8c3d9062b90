// Keeps a fresh RustDesk in the working folder.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "settings.h"

namespace zq {

struct PathResult {
  std::string path;
  Error error;
};

// The path of a fresh RustDesk, fetched when missing or 14 days old.
PathResult ensureRustDesk();
// With a pinned SHA-256 (lower-case hex), only a file with that hash may
// replace the old copy.
Error download(const std::string& url, const std::string& destination,
               std::string_view pinnedSHA256 = rustDeskSHA256);

}  // namespace zq
