// A warning box that blocks until the customer dismisses it.
#pragma once

#include <string>

namespace zq {

// Does nothing when there is no display to show it on.
void showWarningBox(const std::string& caption, const std::string& message);

}  // namespace zq
