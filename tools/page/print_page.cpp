// Prints the composed status page, as the window shows it (for the page tests).
// With --bridge it prints instead, as a JSON array, the scripts a window host
// is given to run before the page's own, in the order it is given them.
#include <cstdio>
#include <string>

#include "bridge.h"
#include "page.h"
#include "ui_bind.h"

int main(int argc, char** argv) {
  std::string out;
  if (argc > 1 && std::string(argv[1]) == "--bridge") {
    zq::Json scripts = zq::Json::array({zq::Bridge::runtimeScript()});
    zq::bindAll(
        [&scripts](const std::string& name, zq::BoundFunction) {
          scripts.push_back(zq::Bridge::bindingScript(name));
          return zq::Error();
        },
        [] {}, zq::HandOver{});
    out = scripts.dump();
  } else {
    out = zq::pageHTML();
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
