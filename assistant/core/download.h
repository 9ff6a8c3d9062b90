// Keeps a fresh RustDesk in the working folder.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "seams.h"
#include "settings.h"

namespace zq {

struct PathResult {
  std::string path;
  Error error;
};

// The path of a fresh RustDesk, fetched when missing, 14 days old or dated
// in the future.
PathResult ensureRustDesk();
// The copy at path, held for its start and checked as a download is (the
// pinned SHA-256 read through the held file, then the platform's check); a
// copy that fails is deleted and fetched once more.
OpenedHeldProgram holdCheckedRustDesk(const std::string& path,
                                      std::string_view pinnedSHA256 = rustDeskSHA256);
// With a pinned SHA-256 (lower-case hex), only a file with that hash may
// replace the old copy.
Error download(const std::string& url, const std::string& destination,
               std::string_view pinnedSHA256 = rustDeskSHA256);

}  // namespace zq
