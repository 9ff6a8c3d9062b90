// Prints the composed status page, as the window shows it (for the page tests).
#include <cstdio>

#include "page.h"

int main() {
  std::string page = zq::pageHTML();
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
