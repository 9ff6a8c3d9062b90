// Stand-ins until the Windows desktop, WinHTTP client and window land.
#include "platform.h"

namespace zq {
std::unique_ptr<Http> makeHttp() { return nullptr; }
std::unique_ptr<Desktop> makeDesktop() { return nullptr; }
}  // namespace zq
