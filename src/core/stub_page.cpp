// Stand-in until the status page lands.
#include "page.h"

namespace zq {
std::string pageHTML() { return "<!doctype html><title>ZQ Support</title>"; }
}  // namespace zq
