// Stand-ins until the Windows desktop and window land.
#include "platform.h"

namespace zq {
std::unique_ptr<Desktop> makeDesktop() { return nullptr; }
}  // namespace zq
