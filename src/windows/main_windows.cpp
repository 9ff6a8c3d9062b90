// The Windows program: a GUI-subsystem executable without a console.
#include <windows.h>
#include <objbase.h>

#include "entry.h"
#include "platform.h"
#include "prepare.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The web view needs a single-threaded apartment on the window's thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  static zq::SystemClock clock;
  std::unique_ptr<zq::Http> http = zq::makeHttp();
  std::unique_ptr<zq::Desktop> desktop = zq::makeDesktop();
  zq::services() = zq::Services{http.get(), desktop.get(), &clock};

  zq::WindowFactory windows = zq::makeWindowFactory();
  zq::runEntry([&](const std::string& page) { return zq::runUI(windows, page); }, zq::prepare);
  // Background tasks may still run; they end with the process, unjoined.
  ExitProcess(0);
}
