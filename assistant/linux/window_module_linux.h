// The window and the warning box live in a module of their own (GTK and
// WebKitGTK, about 180 libraries), loaded only when there is a display.
#pragma once

#include <memory>
#include <string>

#include "window_host.h"

namespace zq {

struct WindowModule {
  // Opens the display; false when it cannot be opened.
  bool (*openDisplay)();
  std::unique_ptr<WindowHost> (*makeWindow)(const std::string& dataDir);
  // Both block until the customer dismisses them.
  void (*showWarningBox)(const std::string& caption, const std::string& message);
  void (*showInfoBox)(const std::string& caption, const std::string& message);
};

// Inside the module.
void showGtkWarningBox(const std::string& caption, const std::string& message);
void showGtkInfoBox(const std::string& caption, const std::string& message);

// The module's one exported symbol.
constexpr char windowModuleEntry[] = "zqWindowModule";
using WindowModuleEntry = const WindowModule* (*)();

}  // namespace zq
