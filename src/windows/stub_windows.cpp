// Stand-ins until the Windows desktop and window land.
#include "platform.h"

namespace zq {
std::unique_ptr<Desktop> makeDesktop() { return nullptr; }
WindowFactory makeWindowFactory() { return [](const std::string&) { return std::unique_ptr<WindowHost>(); }; }
}  // namespace zq
