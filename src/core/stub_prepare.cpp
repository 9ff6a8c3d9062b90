// Stand-in until the preparation flow lands.
#include "prepare.h"

namespace zq {
Error prepare() { return Error("RustDesk kon niet worden klaargezet"); }
void finishWithID(const std::string&) {}
bool submitManualID(const std::string&) { return false; }
}  // namespace zq
