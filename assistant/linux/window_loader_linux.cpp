// Loads the window module, which is built into the program: started without a
// display, the program never loads GTK or WebKitGTK, and with one it loads them
// on the window's thread while the preparation already runs.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "message_box_linux.h"
#include "platform.h"
#include "window_module_linux.h"

// The module's file, from window_module_image.S.
extern "C" const unsigned char zqWindowModuleImage[];
extern "C" const unsigned char zqWindowModuleImageEnd[];

namespace zq {

namespace {

bool displayNamed() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The loader needs a file: an anonymous one in memory, so the program stays
// one file and leaves nothing on disk.
const WindowModule* loadModule() {
  static const WindowModule* module = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    int fd = memfd_create("zq-window", MFD_CLOEXEC);
    if (fd < 0) return;
    const unsigned char* at = zqWindowModuleImage;
    while (at < zqWindowModuleImageEnd) {
      ssize_t n = write(fd, at, static_cast<std::size_t>(zqWindowModuleImageEnd - at));
      if (n <= 0) {
        close(fd);
        return;
      }
      at += n;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    close(fd);  // the loader keeps its own mapping
    if (handle == nullptr) {
      std::fprintf(stderr, "zq-support: window module: %s\n", dlerror());
      return;
    }
    auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(handle, windowModuleEntry));
    if (entry != nullptr) module = entry();
  });
  return module;
}

// The module with its display open, or nothing (no display, no web engine).
const WindowModule* withDisplay() {
  if (!displayNamed()) return nullptr;
  const WindowModule* module = loadModule();
  return module != nullptr && module->openDisplay() ? module : nullptr;
}

}  // namespace

void showWarningBox(const std::string& caption, const std::string& message) {
  // Without a display there is nobody to show it to; the run goes on.
  if (const WindowModule* module = withDisplay()) module->showWarningBox(caption, message);
}

void showInfoBox(const std::string& caption, const std::string& message) {
  if (const WindowModule* module = withDisplay()) module->showInfoBox(caption, message);
}

WindowFactory makeWindowFactory() {
  // Software drawing: no GPU process, about 65 MB and 150 ms less at start.
  // Set here, before the program starts any thread, since the environment is
  // not safe to change while other threads read it.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  return [](const std::string& dataDir) -> std::unique_ptr<WindowHost> {
    const WindowModule* module = withDisplay();
    if (module == nullptr) return nullptr;
    return module->makeWindow(dataDir);
  };
}

}  // namespace zq
