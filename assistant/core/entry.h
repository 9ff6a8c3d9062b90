// The program's start-up and run sequence, shared by both platforms' main.
#pragma once

#include <functional>
#include <string>

#include "error.h"
#include "prepare.h"

namespace zq {

using UIRunner = std::function<Error(const std::string& page, const HandOver& handOver)>;
using PrepareFn = std::function<Error(const HandOver& handOver)>;

// Returns when the process may end; the caller then exits at once, without
// joining the background tasks that may still run.
int runEntry(const UIRunner& runUI, const PrepareFn& prepareFn);

}  // namespace zq
