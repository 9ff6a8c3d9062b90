// The Linux program: the same job as the Windows one, for a Linux desktop.
#include <unistd.h>

#include "entry.h"
#include "platform.h"
#include "prepare.h"

int main() {
  static zq::SystemClock clock;
  std::unique_ptr<zq::Http> http = zq::makeHttp();
  std::unique_ptr<zq::Desktop> desktop = zq::makeDesktop();
  zq::services() = zq::Services{http.get(), desktop.get(), &clock};

  zq::WindowFactory windows = zq::makeWindowFactory();
  zq::runEntry([&](const std::string& page) { return zq::runUI(windows, page); }, zq::prepare);
  // Background tasks may still run; they end with the process, unjoined.
  _exit(0);
}
