#include "entry.h"
#include "platform.h"
#include "prepare.h"

namespace zq {

void runProgram() {
  static SystemClock clock;
  // Static: background tasks may still use them while the process ends.
  static std::unique_ptr<Http> http = makeHttp();
  static std::unique_ptr<Desktop> desktop = makeDesktop();
  services() = Services{http.get(), desktop.get(), &clock};

  WindowFactory windows = makeWindowFactory();
  runEntry([&](const std::string& page) { return runUI(windows, page); }, prepare);
}

}  // namespace zq
