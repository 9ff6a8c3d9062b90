// Message boxes that block until the customer dismisses them.
#pragma once

#include <string>

namespace zq {

// Does nothing when there is no display to show it on.
void showWarningBox(const std::string& caption, const std::string& message);
void showInfoBox(const std::string& caption, const std::string& message);

}  // namespace zq
