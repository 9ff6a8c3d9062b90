// Stand-in until the window host lands.
#include "window_host.h"

namespace zq {
Error runUI(const WindowFactory&, const std::string&) { return Error("WebView2 is niet beschikbaar"); }
}  // namespace zq
