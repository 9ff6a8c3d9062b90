// The parts of the WebView2 window that need no web view: the work queue,
// which navigations and messages belong to the page, and the frame's size
// and place for a client area in device pixels.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace zq {

// The client area in device pixels, at every display scale.
inline constexpr SIZE windowClientSize{600, 720};
// Title bar with system menu, minimise and close; no sizing border, no maximise.
inline constexpr DWORD windowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
inline constexpr DWORD windowExStyle = 0;

// The per-DPI functions of Windows 10 1607 and later, looked up at run time so
// that the program starts on every Windows 10; before 1607 the answers are
// those of the system DPI.
UINT dpiForWindow(HWND window);
int systemMetricForDPI(int index, UINT dpi);

// The outer size of a window of this style whose client area is client, at
// dpi. Asks the system, which knows the frame's metrics per DPI.
SIZE frameSizeForClient(SIZE client, DWORD style, DWORD exStyle, UINT dpi);

// Where a frame of this size sits centred in the work area. A frame larger
// than the area keeps its title bar inside it (top left pinned).
POINT centredOrigin(const RECT& workArea, SIZE frame);

// The window's place after a move to another DPI: the frame keeps the centre
// the system suggested, so the window does not wander between monitors.
RECT rectForDPIChange(const RECT& suggested, SIZE frame);

// Whether uri is the address of a document that NavigateToString set: it
// reports "about:blank" or the data: URL of an HTML text.
bool isPageSource(std::wstring_view uri);

// Lets through only the navigations that load the page: each setHTML expects
// one, and nothing else may replace the document.
class NavigationGuard {
 public:
  void expectOwnLoad() { ++expected_; }
  void forgetOwnLoad() {
    if (expected_ > 0) --expected_;
  }
  // Decides one NavigationStarting: true lets it go on.
  bool allow(std::wstring_view uri);

 private:
  int expected_ = 0;
};

// The window thread's work list. Any thread may push; the one wake-up message
// is posted only when the list was empty, and when it arrives the window's
// thread runs the whole list in the order of pushing.
class TaskQueue {
 public:
  // wake posts the message to the window's thread; false when it cannot
  // (the window is gone), and the task is then dropped.
  explicit TaskQueue(std::function<bool()> wake) : wake_(std::move(wake)) {}

  void push(std::function<void()> task);
  // On the window's thread, when the wake-up message arrives. Tasks pushed
  // while these run wait for the next message.
  void runAll();
  // Drops what is queued; later pushes are dropped as well.
  void close();

 private:
  std::mutex lock_;
  std::vector<std::function<void()>> tasks_;
  std::function<bool()> wake_;
  bool closed_ = false;
};

}  // namespace zq
