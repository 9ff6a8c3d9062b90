// The Linux program: the same job as the Windows one, for a Linux desktop.
#include <unistd.h>

#include "platform.h"

int main() {
  zq::runProgram();
  // Background tasks may still run; they end with the process, unjoined.
  _exit(0);
}
