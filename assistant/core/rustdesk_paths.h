// Where RustDesk comes from and where it keeps its settings.
#pragma once

#include <string>

namespace zq {

// RustDesk's configuration folder, as the desktop reports it.
std::string configDir();
// The support site's download of RustDesk for this platform.
std::string downloadURL();

}  // namespace zq
