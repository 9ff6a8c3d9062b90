// Stand-in until the window lands.
#include "platform.h"

namespace zq {
WindowFactory makeWindowFactory() {
  return [](const std::string&) { return std::unique_ptr<WindowHost>(); };
}
}  // namespace zq
