// What each platform folder provides to its main.
#pragma once

#include <memory>

#include "seams.h"
#include "window_host.h"

namespace zq {

std::unique_ptr<Http> makeHttp();
std::unique_ptr<Desktop> makeDesktop();
std::unique_ptr<Network> makeNetwork();
// Makes the program's window, or nothing when no window can be shown.
WindowFactory makeWindowFactory();

// Wires the real seams together and runs the whole program; returns when the
// process may end (the caller exits at once, leaving background tasks unjoined).
void runProgram();

}  // namespace zq
