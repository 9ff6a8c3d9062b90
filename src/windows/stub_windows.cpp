// Stand-in until the WinHTTP client lands.
#include "platform.h"

namespace zq {
std::unique_ptr<Http> makeHttp() { return nullptr; }
}  // namespace zq
