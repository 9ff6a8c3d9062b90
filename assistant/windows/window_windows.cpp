// The program's window on Windows: a fixed frame whose whole client area is a
// Microsoft Edge WebView2 control. The WebView2 loader is linked in from the
// SDK's static library, so the program stays one file.
#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "com_ptr_windows.h"
#include "handles_windows.h"
#include "platform.h"
#include "text_windows.h"
#include "webview2_handlers_windows.h"
#include "webview2_sdk_windows.h"
#include "window_logic_windows.h"

namespace zq {

namespace {

constexpr wchar_t windowClassName[] = L"ZQSupportWindow";
constexpr wchar_t windowTitle[] = L"ZQ Support";
// The wake-up message of the work queue.
constexpr UINT runTasksMessage = WM_APP + 1;
// The program's icon group in its resources.
constexpr WORD iconResource = 1;

// A string that a WebView2 getter hands out, freed here; nothing when the
// getter fails.
template <class Getter>
std::optional<std::wstring> comText(Getter get) {
  LPWSTR raw = nullptr;
  HRESULT hr = get(&raw);
  CoTaskText owned(raw);
  if (FAILED(hr)) return std::nullopt;
  return std::wstring(raw != nullptr ? raw : L"");
}

// What an asynchronous creation hands back: whether it has ended, and the
// object when it succeeded.
template <class Interface>
struct Created {
  bool done = false;
  ComPtr<Interface> object;
};

// The completion handler that fills in state.
template <class Completed, class Interface>
auto recordCreated(const std::shared_ptr<Created<Interface>>& state) {
  return Completed::make([state](HRESULT result, Interface* object) {
    state->done = true;
    if (SUCCEEDED(result)) state->object = ComPtr<Interface>(object);
    return S_OK;
  });
}

// The frame around the fixed client area at dpi.
SIZE frameAt(UINT dpi) {
  return frameSizeForClient(windowClientSize, windowStyle, windowExStyle, dpi);
}

class WebView2Host final : public WindowHost {
 public:
  WebView2Host()
      : queue_([this] {
          HWND target = postTarget_.load();
          return target != nullptr && PostMessageW(target, runTasksMessage, 0, 0) != FALSE;
        }) {}

  ~WebView2Host() override {
    life_.reset();
    queue_.close();
    if (view_) {
      view_->remove_WebMessageReceived(messageToken_);
      view_->remove_NavigationStarting(navigationToken_);
      view_->remove_NavigationCompleted(loadedToken_);
      view_->remove_NewWindowRequested(newWindowToken_);
    }
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }

  WebView2Host(const WebView2Host&) = delete;
  WebView2Host& operator=(const WebView2Host&) = delete;

  // Sets up the window with its web view, pumping messages until the web
  // view is ready. False when no web view can be made; the caller then drops
  // the host, which takes the frame off the screen.
  bool create(const std::string& dataDir) {
    if (!createEnvironment(dataDir)) return false;
    if (!createFrame()) return false;
    return createController();
  }

  void addInitScript(const std::string& script) override {
    if (!view_ || destroyed_) return;
    std::weak_ptr<int> life = life_;
    HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(
        wide(script).c_str(), AddScriptCompleted::make([this, life](HRESULT, LPCWSTR) {
                                if (!life.expired()) --pendingScripts_;
                                return S_OK;
                              }).get());
    if (SUCCEEDED(hr)) ++pendingScripts_;
  }

  void setMessageHandler(std::function<void(const std::string&)> handler) override {
    onMessage_ = std::move(handler);
  }

  void evalScript(const std::string& script) override {
    if (!view_ || destroyed_) return;
    // The script's value is of no interest; a handler is passed all the same.
    view_->ExecuteScript(wide(script).c_str(), ExecuteScriptCompleted::make(nullptr).get());
  }

  void setHTML(const std::string& html) override {
    if (!view_ || destroyed_) return;
    // The bridge's scripts must be in place before the page's first statement.
    pumpUntil([this] { return pendingScripts_ == 0; });
    if (destroyed_) return;
    guard_.expectOwnLoad();
    if (FAILED(view_->NavigateToString(wide(html).c_str()))) guard_.forgetOwnLoad();
  }

  void run() override {
    if (hwnd_ == nullptr || ended_) return;
    looping_ = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    looping_ = false;
  }

  void dispatch(std::function<void()> task) override { queue_.push(std::move(task)); }

  void terminate() override {
    if (ended_) return;
    ended_ = true;
    // Destroying the window ends the loop (WM_DESTROY posts the quit).
    if (hwnd_ != nullptr) {
      DestroyWindow(hwnd_);
    } else if (looping_) {
      PostQuitMessage(0);
    }
  }

 private:
  bool createEnvironment(const std::string& dataDir) {
    auto state = std::make_shared<Created<ICoreWebView2Environment>>();
    HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, wide(dataDir).c_str(), nullptr, recordCreated<EnvironmentCompleted>(state).get());
    // No runtime, no loader or a refused folder: refused at once.
    if (FAILED(hr)) return false;
    if (!pumpUntil([&state] { return state->done; })) return false;
    environment_ = state->object;
    return static_cast<bool>(environment_);
  }

  bool createFrame() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = windowClassName;
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return false;
    }

    // Made hidden on the primary screen, so that it has that screen's DPI
    // when it is sized.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    hwnd_ = CreateWindowExW(windowExStyle, windowClassName, windowTitle, windowStyle, work.left,
                            work.top, windowClientSize.cx, windowClientSize.cy, nullptr, nullptr,
                            instance, this);
    if (hwnd_ == nullptr) return false;
    postTarget_ = hwnd_;

    UINT dpi = dpiForWindow(hwnd_);
    SIZE frame = frameAt(dpi);
    POINT origin = centredOrigin(work, frame);
    SetWindowPos(hwnd_, nullptr, origin.x, origin.y, frame.cx, frame.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    fitClientArea();
    setIcons(dpi);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    return true;
  }

  bool createController() {
    auto state = std::make_shared<Created<ICoreWebView2Controller>>();
    HRESULT hr = environment_->CreateCoreWebView2Controller(
        hwnd_, recordCreated<ControllerCompleted>(state).get());
    if (FAILED(hr)) return false;
    pumpUntil([&state] { return state->done; });
    if (destroyed_) {
      // The customer closed the window while the web view was still coming
      // up: that is a window shown and closed, not a missing WebView2.
      ended_ = true;
      if (state->object) state->object->Close();
      return true;
    }
    controller_ = state->object;
    if (!controller_ || FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) return false;

    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      settings->put_AreHostObjectsAllowed(FALSE);
    }
    pinScale();
    watchView();
    resizeView();
    controller_->put_IsVisible(TRUE);
    focusView();
    return true;
  }

  // The page is laid out for 600 by 720 CSS pixels. The runtime would render
  // it at the monitor's scale (at 150 % only 400 by 480 CSS pixels fit the
  // fixed client area), so it stays at 1 and ignores monitor changes.
  void pinScale() {
    auto scaled = controller_.as<ICoreWebView2Controller3>(IID_ICoreWebView2Controller3);
    if (!scaled) return;
    scaled->put_ShouldDetectMonitorScaleChanges(FALSE);
    scaled->put_RasterizationScale(1.0);
  }

  // A handler of one of the view's events that passes its arguments to step
  // as long as the host lives.
  template <class Handler, class Args>
  auto whileAlive(void (WebView2Host::*step)(Args*)) {
    std::weak_ptr<int> life = life_;
    return Handler::make([this, life, step](ICoreWebView2*, Args* args) {
      if (!life.expired()) (this->*step)(args);
      return S_OK;
    });
  }

  void watchView() {
    view_->add_WebMessageReceived(
        whileAlive<WebMessageReceived>(&WebView2Host::receiveMessage).get(), &messageToken_);
    view_->add_NavigationStarting(
        whileAlive<NavigationStarting>(&WebView2Host::judgeNavigation).get(), &navigationToken_);
    view_->add_NavigationCompleted(
        whileAlive<NavigationCompleted>(&WebView2Host::navigationCompleted).get(), &loadedToken_);
    // Handled without a new window: window.open gives null, links open nothing.
    view_->add_NewWindowRequested(
        NewWindowRequested::make([](ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs* args) {
          args->put_Handled(TRUE);
          return S_OK;
        }).get(),
        &newWindowToken_);
  }

  void receiveMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!onMessage_ || destroyed_) return;
    // This event carries only the top-level document's messages; it must
    // also be the page that setHTML set.
    auto source = comText([args](LPWSTR* out) { return args->get_Source(out); });
    if (!source || !isPageSource(*source)) return;
    auto text = comText([args](LPWSTR* out) { return args->TryGetWebMessageAsString(out); });
    if (text) onMessage_(utf8(*text));
  }

  void judgeNavigation(ICoreWebView2NavigationStartingEventArgs* args) {
    auto uri = comText([args](LPWSTR* out) { return args->get_Uri(out); });
    if (!uri || !guard_.allow(*uri)) args->put_Cancel(TRUE);
  }

  void navigationCompleted(ICoreWebView2NavigationCompletedEventArgs*) { focusView(); }

  // Runs the window's messages until done() holds, the window is gone or the
  // thread is told to quit. False unless done() holds.
  bool pumpUntil(const std::function<bool()>& done) {
    MSG msg;
    while (!done()) {
      if (destroyed_ || GetMessageW(&msg, nullptr, 0, 0) <= 0) return false;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return true;
  }

  // Corrects the frame when the system's idea of it differs from the
  // computed one, so that the client area comes out exact.
  void fitClientArea() {
    RECT client;
    RECT frame;
    if (!GetClientRect(hwnd_, &client) || !GetWindowRect(hwnd_, &frame)) return;
    LONG dx = windowClientSize.cx - (client.right - client.left);
    LONG dy = windowClientSize.cy - (client.bottom - client.top);
    if (dx == 0 && dy == 0) return;
    SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left + dx, frame.bottom - frame.top + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void setIcons(UINT dpi) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    int large = systemMetricForDPI(SM_CXICON, dpi);
    int small = systemMetricForDPI(SM_CXSMICON, dpi);
    largeIcon_.reset(static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(iconResource), IMAGE_ICON, large, large, 0)));
    smallIcon_.reset(static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(iconResource), IMAGE_ICON, small, small, 0)));
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(largeIcon_.get()));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_.get()));
  }

  void resizeView() {
    RECT client;
    if (controller_ && GetClientRect(hwnd_, &client)) controller_->put_Bounds(client);
  }

  void focusView() {
    if (controller_ && !destroyed_)
      controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case runTasksMessage: queue_.runAll(); return 0;
      case WM_SIZE: resizeView(); return 0;
      case WM_ACTIVATE: return activated(wParam, lParam);
      case WM_GETDPISCALEDSIZE:
        // Asked before a move to a monitor of another DPI: the frame that
        // keeps the client area at the same device pixels.
        *reinterpret_cast<SIZE*>(lParam) = frameAt(LOWORD(wParam));
        return TRUE;
      case WM_DPICHANGED:
        movedToDPI(LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
      case WM_DESTROY: destroyed(); return 0;
      case WM_NCDESTROY: return lastMessage(wParam, lParam);
      default: break;
    }
    return DefWindowProcW(hwnd_, message, wParam, lParam);
  }

  LRESULT activated(WPARAM wParam, LPARAM lParam) {
    LRESULT result = DefWindowProcW(hwnd_, WM_ACTIVATE, wParam, lParam);
    if (LOWORD(wParam) != WA_INACTIVE) focusView();
    return result;
  }

  void movedToDPI(UINT dpi, const RECT& suggested) {
    RECT place = rectForDPIChange(suggested, frameAt(dpi));
    SetWindowPos(hwnd_, nullptr, place.left, place.top, place.right - place.left,
                 place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
    fitClientArea();
    setIcons(dpi);
  }

  // The close button, the system menu, Alt+F4 or terminate().
  void destroyed() {
    destroyed_ = true;
    ended_ = true;
    postTarget_ = nullptr;
    queue_.close();
    if (controller_) controller_->Close();
    if (looping_) PostQuitMessage(0);
  }

  // The host lets go of the window, which still exists for the default
  // handler.
  LRESULT lastMessage(WPARAM wParam, LPARAM lParam) {
    HWND window = hwnd_;
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    hwnd_ = nullptr;
    return DefWindowProcW(window, WM_NCDESTROY, wParam, lParam);
  }

  static LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      auto* host = static_cast<WebView2Host*>(create->lpCreateParams);
      host->hwnd_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
    }
    auto* host = reinterpret_cast<WebView2Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (host == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    return host->handle(message, wParam, lParam);
  }

  // Callbacks that WebView2 may still hold after the host has gone check
  // this first.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  HWND hwnd_ = nullptr;
  // The window that dispatch() posts to from any thread.
  std::atomic<HWND> postTarget_{nullptr};
  Icon largeIcon_;
  Icon smallIcon_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  EventRegistrationToken messageToken_{};
  EventRegistrationToken navigationToken_{};
  EventRegistrationToken loadedToken_{};
  EventRegistrationToken newWindowToken_{};

  std::function<void(const std::string&)> onMessage_;
  NavigationGuard guard_;
  int pendingScripts_ = 0;
  bool looping_ = false;
  bool ended_ = false;
  bool destroyed_ = false;

  TaskQueue queue_;
};

}  // namespace

WindowFactory makeWindowFactory() {
  return [](const std::string& dataDir) -> std::unique_ptr<WindowHost> {
    auto host = std::make_unique<WebView2Host>();
    if (!host->create(dataDir)) return nullptr;
    return host;
  };
}

}  // namespace zq
