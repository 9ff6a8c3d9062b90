// The downloaded program's file: written, and held through a descriptor
// for its check and start.
#pragma once

#include <string>

#include "seams.h"

namespace zq {

// A new file for a download, replacing what was there; closed on exec.
OpenedProgramFile openProgramFile(const std::string& path);
// The program at path, by its absolute path, held from its check until it has started.
OpenedHeldProgram holdProgramFile(const std::string& path);
// The descriptor that holds a program from holdProgramFile; -1 for any other.
int heldProgramDescriptor(const HeldProgram& program);

}  // namespace zq
