// The program's working folder: RustDesk, the log and the web view's data live there.
#pragma once

#include <string>

namespace zq {

// "RIReravir" under the first non-empty of the local data folder and the temp
// folder (relative when both are empty).
std::string appDir();

}  // namespace zq
