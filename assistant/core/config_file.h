// RustDesk's configuration files as text, read only when they are what they
// claim to be: a link to a device, a pipe or a huge file would hang the
// program or take all its memory.
#pragma once

#include <cstddef>
#include <string>

#include "error.h"

namespace zq {

// RustDesk's own files are a few KB.
inline constexpr std::size_t maxConfigBytes = 4 * 1024 * 1024;

struct ConfigText {
  bool missing = false;  // nothing at the path (also a link to nothing)
  std::string text;
  Error error;  // set when the file is there but is not read; the reason only
};

// Reads the file whole when it is a regular file (links followed) of at most
// maxConfigBytes. Anything else is only looked at, never opened.
ConfigText readConfigText(const std::string& path);

}  // namespace zq
