// The status page with its logos inlined, composed once per run.
#pragma once

#include <string>

namespace zq {

std::string pageHTML();

}  // namespace zq
