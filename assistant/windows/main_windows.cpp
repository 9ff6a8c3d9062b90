// The Windows program: a GUI-subsystem executable without a console.
#include <windows.h>
#include <objbase.h>

#include "platform.h"
#include "desktop_windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything loads a DLL that Windows does not protect: the program's
  // own folder is usually Downloads.
  zq::restrictDLLSearch();
  // The web view needs a single-threaded apartment on the window's thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  zq::runProgram();
  // Background tasks may still run; they end with the process, unjoined.
  ExitProcess(0);
}
