// Stand-ins until the WinHTTP client and window land.
#include "platform.h"

namespace zq {
std::unique_ptr<Http> makeHttp() { return nullptr; }
WindowFactory makeWindowFactory() { return [](const std::string&) { return std::unique_ptr<WindowHost>(); }; }
}  // namespace zq
