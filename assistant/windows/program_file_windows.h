// The downloaded program's file: written, and held for its check and start,
// through handles that let other processes only read it.
#pragma once

#include <string>

#include "seams.h"

namespace zq {

// A new file for a download, replacing what was there; its signature is
// checked through the same handle before it may replace the old copy.
OpenedProgramFile openProgramFile(const std::string& path);
// The program at path, by its full path, held from its check until it has started.
OpenedHeldProgram holdProgramFile(const std::string& path);

}  // namespace zq
