// Starts the way the program does without a display (the same libraries loaded
// and initialised, the same services made) and ends at once: the start-up cost
// beside which the start-to-ready benchmark is read.
#include <sodium.h>
#include <unistd.h>

#include "platform.h"

int main() {
  // Asking each library for something keeps the linker from dropping it.
  volatile const char* sodium = sodium_version_string();
  (void)sodium;
  std::unique_ptr<zq::Http> http = zq::makeHttp();
  std::unique_ptr<zq::Desktop> desktop = zq::makeDesktop();
  // Ends as the program does: at once, without running static destructors.
  _exit(http && desktop ? 0 : 1);
}
