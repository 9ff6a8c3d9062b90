/*
 * Works out the window's size and place for a DPI, decides which navigations may go on, and
 * carries tasks from other threads to the window's thread. The DPI answers come from user32
 * functions looked up once and kept in static pointers, with system-wide calls as the fallback
 * when a function is absent. The task list and its closed flag share one lock.
 */
#include "window_logic_windows.h"

#include <algorithm>
#include <string>
#include <utility>

#include "format.h"
#include "text_windows.h"

namespace zq {

namespace {

template <class Function>
Function user32Function(const char* name) {
  // user32 is loaded already (a known DLL the program imports).
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  FARPROC found = user32 ? GetProcAddress(user32, name) : nullptr;
  // The step through void (*)() keeps GCC's -Wcast-function-type quiet; a null pointer stays null,
  // and callers test for it.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

UINT systemDPI() {
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

UINT dpiForWindow(HWND window) {
  static const auto function = user32Function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  UINT dpi = function ? function(window) : 0;
  return dpi != 0 ? dpi : systemDPI();
}

int systemMetricForDPI(int index, UINT dpi) {
  static const auto function = user32Function<int(WINAPI*)(int, UINT)>("GetSystemMetricsForDpi");
  return function ? function(index, dpi) : GetSystemMetrics(index);
}

SIZE frameSizeForClient(SIZE client, DWORD style, DWORD exStyle, UINT dpi) {
  static const auto adjustForDPI =
      user32Function<BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
  RECT rect{0, 0, client.cx, client.cy};
  if (!adjustForDPI || !adjustForDPI(&rect, style, FALSE, exStyle, dpi)) {
    // Starts again from the client area, so the fallback does not build on what a failed call left
    // in rect.
    rect = RECT{0, 0, client.cx, client.cy};
    AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

POINT centredOrigin(const RECT& workArea, SIZE frame) {
  LONG x = workArea.left + (workArea.right - workArea.left - frame.cx) / 2;
  LONG y = workArea.top + (workArea.bottom - workArea.top - frame.cy) / 2;
  // In a work area 1040 high, a frame of 1100 gives y = -30 from the top, which is raised to 0.
  return POINT{std::max(x, workArea.left), std::max(y, workArea.top)};
}

RECT rectForDPIChange(const RECT& suggested, SIZE frame) {
  LONG centreX = suggested.left + (suggested.right - suggested.left) / 2;
  LONG centreY = suggested.top + (suggested.bottom - suggested.top) / 2;
  LONG left = centreX - frame.cx / 2;
  LONG top = centreY - frame.cy / 2;
  return RECT{left, top, left + frame.cx, top + frame.cy};
}

bool isPageSource(std::wstring_view uri) {
  std::string text = utf8(uri);
  // A fragment stays in the same document.
  if (text == "about:blank" || startsWithNoCase(text, "about:blank#")) return true;
  // data:[<media type>][;parameters][;base64],<data> with an HTML media type.
  if (!startsWithNoCase(text, "data:text/html")) return false;
  // 14 is the length of "data:text/html"; the next character must end the media type, so
  // "data:text/htmlx" is refused.
  std::string_view rest = std::string_view(text).substr(14);
  return !rest.empty() && (rest.front() == ';' || rest.front() == ',');
}

bool NavigationGuard::allow(std::wstring_view uri) {
  // A refused address does not use up the expected load.
  if (expected_ == 0 || !isPageSource(uri)) return false;
  --expected_;
  return true;
}

void TaskQueue::push(std::function<void()> task) {
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) return;
  // Only a push onto an empty list posts; a failed post empties the list, so the next push tries
  // again.
  bool wasEmpty = tasks_.empty();
  tasks_.push_back(std::move(task));
  // One message stands for the whole list; posting it under the lock keeps
  // runAll from emptying the list between the push and the post.
  if (wasEmpty && !wake_()) tasks_.clear();
}

void TaskQueue::runAll() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Run outside the lock, a task may itself push without deadlock.
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
}

void TaskQueue::close() {
  // Declared before the lock, so the dropped tasks are destroyed after it is released.
  std::vector<std::function<void()>> dropped;
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  dropped.swap(tasks_);
}

}  // namespace zq
