#include "entry.h"
#include "platform.h"
#include "prepare.h"
#include "state.h"

namespace zq {

void runProgram() {
  static SystemClock clock;
  // Static: background tasks may still use them while the process ends.
  static std::unique_ptr<Http> http = makeHttp();
  static std::unique_ptr<Desktop> desktop = makeDesktop();
  static std::unique_ptr<Network> network = makeNetwork();
  static AssistantState record;
  services() = Services{http.get(), desktop.get(), &clock, &record, network.get()};

  WindowFactory windows = makeWindowFactory();
  runEntry([&](const std::string& page,
               const HandOver& handOver) { return runUI(windows, page, handOver); },
           prepare);
}

}  // namespace zq
