// The program's start-up and run sequence, shared by both platforms' main.
#pragma once

#include <functional>
#include <string>

#include "error.h"

namespace zq {

// Written once by start-up before the worker exists; only read afterwards.
extern std::string pairingCode;
// Starts following the request's status in the background and returns at once.
extern std::function<void(const std::string& code)> startFollow;

using UIRunner = std::function<Error(const std::string& page)>;
using PrepareFn = std::function<Error()>;

// Returns when the process may end; the caller then exits at once, without
// joining the background tasks that may still run.
int runEntry(const UIRunner& runUI, const PrepareFn& prepareFn);

}  // namespace zq
