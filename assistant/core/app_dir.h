// The program's working folder: RustDesk, the log and the web view's data live there.
#pragma once

#include <string>

#include "error.h"

namespace zq {

// "RIReravir" under the first non-empty of the local data folder and the temp
// folder (relative when both are empty).
std::string appDir();

// Makes the working folder and checks it is the user's own; the reason, as a
// Dutch clause, when there is none or it is not. Nothing else may use it then.
Error makeAppDir();

}  // namespace zq
