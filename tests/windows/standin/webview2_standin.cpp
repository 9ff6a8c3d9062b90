// A stand-in for the WebView2 runtime, for tests only (never shipped). The
// real loader linked into ZQ-Support-Windows.exe finds it the way it finds a
// fixed-version runtime, and everything the host asks of the runtime from
// then on lands here: each call is written to a transcript, and a page is
// played from a list of steps, talking to the host exactly as the bridge's
// script in a real page does.
//
// How the loader finds and calls a runtime (SDK 1.0.2903.40, seen under Wine
// with WINEDEBUG=+loaddll,+relay):
//  - It reads WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (and the policy key
//    Software\Policies\Microsoft\Edge\WebView2 in HKCU and HKLM). With a folder
//    it loads <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll: no
//    msedgewebview2.exe beside it, no version resource, no signature checked.
//  - Without one it looks for an installed runtime: the value "EBWebView" of
//    Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}
//    (HKLM, then HKCU, 32-bit view; then the Beta, Dev and Canary channels'
//    keys) names a folder whose last part is the runtime's version (read as a
//    number, so "130.0.2849.56" does and "runtime" does not); the DLL is
//    then <that folder>\EBWebView\x64\EmbeddedBrowserWebView.dll.
//  - It asks the DLL for one export, CreateWebViewEnvironmentWithOptionsInternal
//    (arguments at the export below; runtime type 1 for a folder, 0 for an
//    installed runtime), calls it on the caller's thread with the caller's
//    own completion handler, and passes its answer straight back.
//  - Right after that call it looks up DllCanUnloadNow and frees the DLL
//    whatever that says: the runtime keeps itself loaded (see the export).
//
// Environment (all set by the test, Windows paths):
//   ZQ_STANDIN_TRANSCRIPT  the transcript, appended to: one line a call,
//                          "<Unix time, ms precision> <what>"
//   ZQ_STANDIN_STEPS       the page's steps, one a line:
//     refuse-environment now|later   the runtime refuses the environment at
//                                    once, or through its completion handler
//     until FIELD=V1,V2    wait until a polled status has FIELD one of the values
//     call NAME ARGS       call a bound function (ARGS a JSON array; $FIELD
//                          stands for that member of the last status) and wait
//                          for its answer
//     post NAME ARGS       the same without waiting
//     wait MS
//     navigate URI         the page tries to navigate elsewhere
//     newwindow URI        the page asks for a new window
//     message SOURCE TEXT  a web message from SOURCE ("page" for the page's own)
//     message-json SOURCE JSON   a web message that is not a text
//     closebutton          the customer clicks the window's close button
//     touch PATH           create the file PATH (to steer a fake RustDesk)
//     await-file PATH      wait until the file PATH exists (the test has looked
//                          at the window)
//     stop-polling
//   The page polls zqStatus at load and 700 ms after each answer, as the real
//   page does outside its failure view (there it waits 5 s while no ID was
//   typed), until stop-polling or the end.
#include <windows.h>
#include <objbase.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "com_ptr_windows.h"
#include "webview2_sdk_windows.h"

namespace {

using Json = nlohmann::json;
using zq::ComPtr;

// ---------------------------------------------------------------- text

std::string utf8(const wchar_t* text) {
  // A null pointer reads as "(null)", so a line can quote a string from the host without checking
  // it first.
  if (text == nullptr) return "(null)";
  // With a length of -1 the count takes in the terminating zero: L"abc" gives 4. A count of 1 is
  // therefore an empty text and 0 a failed conversion, and both come back as an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  // This writes n bytes, one more than out.size(): the last is the terminating zero, which lands
  // on the string's own terminator.
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The length is passed explicitly, so no terminator is counted and n is exactly the number of wide
// characters. The empty text returns first because MultiByteToWideChar treats a length of 0 as an
// error.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// On success the call returns the length without the terminator; when the buffer is too small it
// returns the size needed. So 32768 or more means nothing usable was copied. A variable that is
// unset, empty or too long reads as an empty string.
std::wstring environmentValue(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

// Strings handed out through COM are freed by the receiver with CoTaskMemFree, so they must come
// from this allocator and not from new. The extra character carries the terminator; the result is
// null when the allocation fails.
LPWSTR coTaskCopy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::wmemcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Dumping as JSON escapes quotes and line breaks, which keeps a text of several lines on one line
// of the transcript.
std::string jsonQuoted(const std::string& text) { return Json(text).dump(); }

// A long text in the transcript: its start and its length.
std::string brief(const std::string& text, size_t keep = 80) {
  // Sizes are in UTF-8 bytes. With keep at 80, a text of 80 bytes is quoted whole; one of 200
  // gives its first 80 bytes and "... (200 chars)".
  if (text.size() <= keep) return jsonQuoted(text);
  return jsonQuoted(text.substr(0, keep)) + "... (" + std::to_string(text.size()) + " chars)";
}

// The braced form of a GUID takes 38 characters and a terminator, so 64 is ample.
std::string iidText(REFIID iid) {
  wchar_t text[64] = {};
  StringFromGUID2(iid, text, 64);
  return utf8(text);
}

// Gives the corner and the size, not the two corners: left 10, top 20, right 110, bottom 70 reads
// "10,20 100x50".
std::string rectText(const RECT& r) {
  std::ostringstream out;
  out << r.left << "," << r.top << " " << (r.right - r.left) << "x" << (r.bottom - r.top);
  return out.str();
}

// ---------------------------------------------------------------- transcript

std::mutex transcriptLock;

// The file is opened, appended to and closed for each line, so a test can read it while the host
// runs and a line once written survives the end of the process. The lock keeps lines from
// different threads whole and in the order of their stamps.
void note(const std::string& line) {
  std::lock_guard<std::mutex> hold(transcriptLock);
  // Read once, at the first note; a later change of the variable has no effect in this process.
  // Without a path each note does nothing.
  static std::wstring path = environmentValue(L"ZQ_STANDIN_TRANSCRIPT");
  if (path.empty()) return;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // FILETIME comes as two 32-bit halves; they are joined into one count before any arithmetic.
  ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // 100 ns ticks since 1601 to milliseconds since 1970.
  ULONGLONG ms = (ticks - 116444736000000000ULL) / 10000ULL;
  char stamp[32];
  // Seconds and a three-digit remainder: 1700000000005 ms gives "1700000000.005 ". Without the
  // zero padding it would read as half a second.
  std::snprintf(stamp, sizeof stamp, "%llu.%03llu ", ms / 1000ULL, ms % 1000ULL);
  // Binary mode leaves the line break a bare "\n". If the file cannot be opened the line is
  // dropped and the host's call goes on.
  if (FILE* f = _wfopen(path.c_str(), L"ab")) {
    std::string text = stamp + line + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// Leaves a trace of the member the host called, so a host that starts to depend on something not
// played here shows up in the transcript. The caller's out parameters stay untouched.
HRESULT notImplemented(const char* where) {
  note(std::string("E_NOTIMPL ") + where);
  return E_NOTIMPL;
}

// ---------------------------------------------------------------- steps

struct Step {
  // The first word of the line; advance() picks the action by it.
  std::string verb;
  // Everything after the first space, further spaces included, so JSON arguments and texts with
  // spaces arrive whole. Empty for a verb that stands alone.
  std::string rest;
};

// Called by the export, which looks for a refusal, and again by each WebView for its page; each
// call reads the file afresh. No path or no readable file gives an empty list, and the page then
// just loads and polls.
std::vector<Step> readSteps() {
  std::vector<Step> steps;
  std::wstring path = environmentValue(L"ZQ_STANDIN_STEPS");
  if (path.empty()) return steps;
  std::string text;
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
  }
  std::istringstream lines(text);
  std::string line;
  // Trailing carriage returns and spaces are taken off, so a file with Windows line ends reads the
  // same as one without. Leading spaces stay, so a verb must start in the first column.
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Blank lines and lines that start with # are not steps.
    if (line.empty() || line[0] == '#') continue;
    size_t cut = line.find(' ');
    // "stop-polling" becomes a verb with an empty rest; "call NAME [1, 2]" becomes "call" and
    // "NAME [1, 2]".
    if (cut == std::string::npos) {
      steps.push_back({line, ""});
    } else {
      steps.push_back({line.substr(0, cut), line.substr(cut + 1)});
    }
  }
  return steps;
}

// Finds the first refusal wherever it stands in the list, since the environment is asked for
// before any page plays the steps. No value means the environment is granted.
std::optional<std::string> refusal(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (step.verb == "refuse-environment") return step.rest;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the UI thread's queue

// Completions and events reach the host through its message loop, as the
// real runtime's do: posted to a message-only window of the caller's thread.
class Dispatcher {
 public:
  // One instance serves the export, the environment and the views, because they all have to reach
  // the host through the same thread.
  static Dispatcher& get() {
    static Dispatcher instance;
    return instance;
  }

  // On the UI thread before the first post.
  void attach() {
    // A second call for an environment keeps the first window. A window's messages go to the
    // thread that made it, so the first caller's thread is the one all completions and events run
    // on.
    if (window_ != nullptr) return;
    WNDCLASSW windowClass{};
    // The window's procedure is code in this DLL, so the DLL has to stay loaded as long as the
    // window may get messages; the export pins it before it calls attach().
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ZQStandInDispatcher";
    RegisterClassW(&windowClass);
    window_ = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, windowClass.hInstance, nullptr);
  }

  // Tasks run in the order they were posted, one for each WM_APP message, and not before the
  // current call has returned to the message loop.
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      tasks_.push_back(std::move(task));
    }
    // Posted after the task is in the queue and the lock is free, so the message finds its task
    // when it is handled.
    PostMessageW(window_, WM_APP, 0, 0);
  }

  // Runs a task once after the given time. timers_ has no lock of its own, so this is for the UI
  // thread.
  void later(UINT ms, std::function<void()> task) {
    // A fresh number each time, from 1 up: setting a timer under a number still in use would
    // replace the running one and lose its wait.
    UINT_PTR id = ++nextTimer_;
    timers_[id] = std::move(task);
    SetTimer(window_, id, ms, nullptr);
  }

  // Drops everything that waits, in the whole shared queue and not just one view's part. Messages
  // already on their way find no task and do nothing. A completion still in the queue is not
  // delivered.
  void stopAll() {
    for (auto& timer : timers_) KillTimer(window_, timer.first);
    timers_.clear();
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.clear();
    stopped_ = true;
  }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Dispatcher& self = get();
    if (message == WM_APP) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> hold(self.lock_);
        // stopAll() may have emptied the queue after this message was posted.
        if (self.tasks_.empty()) return 0;
        // The task is taken out under the lock but runs after it is released. A task may itself
        // post or call stopAll(), and std::mutex cannot be taken twice by the same thread.
        task = std::move(self.tasks_.front());
        self.tasks_.pop_front();
      }
      task();
      return 0;
    }
    if (message == WM_TIMER) {
      // Windows timers repeat until they are killed; killing it first makes each one fire once,
      // however long its task takes.
      KillTimer(hwnd, wParam);
      auto found = self.timers_.find(wParam);
      // A timer message that was already queued can still arrive after its timer was killed.
      if (found == self.timers_.end()) return 0;
      std::function<void()> task = std::move(found->second);
      // The entry goes before the task runs, and the task lives in a local, so it may set new
      // timers or have the whole map cleared by stopAll() without destroying itself.
      self.timers_.erase(found);
      task();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  HWND window_ = nullptr;
  std::mutex lock_;
  // Guarded by lock_; oldest at the front.
  std::deque<std::function<void()>> tasks_;
  // Waiting tasks by timer number; an entry is gone before its task starts.
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR nextTimer_ = 0;
  bool stopped_ = false;
};

// ---------------------------------------------------------------- COM basics

template <class Interface>
class Object : public Interface {
 public:
  // The list names the interfaces answered besides IUnknown. All of them must be Interface itself
  // or one it derives from, because QueryInterface gives out the same pointer for each. The name
  // is kept as a pointer, so it must be a literal or live as long.
  Object(const char* name, std::initializer_list<const IID*> interfaces)
      : name_(name), interfaces_(interfaces) {}
  // A copy would carry a reference count that belongs to another object.
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    bool known = IsEqualIID(iid, IID_IUnknown);
    for (const IID* candidate : interfaces_) known = known || IsEqualIID(iid, *candidate);
    if (known) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out counts as a reference of the caller's, to be given back with
      // Release.
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    // An interface that is not played is noted with its IID, and the caller gets null, as COM
    // requires of a failed query.
    note(std::string(name_) + ".QueryInterface " + iidText(iid) + " E_NOINTERFACE");
    return E_NOINTERFACE;
  }
  // Counted with interlocked operations, so references may be taken and dropped on different
  // threads.
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local, since the member is gone after the delete.
    ULONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so an object cannot be put on the stack or deleted directly; its life ends through
  // Release().
  virtual ~Object() = default;
  const char* name_;

 private:
  std::vector<const IID*> interfaces_;
  // An object is born with its creator's reference already counted; make() adopts that one and
  // adds none.
  LONG references_ = 1;
};

// Creates a counted object and takes over its first reference, so it is freed when the last holder
// lets go.
template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
  return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

// Handlers registered for one event.
template <class Handler>
class Event {
 public:
  // Tokens count up from 1 and are not used again, so a token left at zero matches no handler and
  // an old one cannot remove a newer handler.
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    token->value = ++next_;
    handlers_[token->value] = ComPtr<Handler>(handler);
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    // A token that is unknown or already removed changes nothing and still gives S_OK.
    handlers_.erase(token.value);
    return S_OK;
  }
  size_t size() const { return handlers_.size(); }
  template <class... Args>
  void raise(Args... args) {
    // A handler may remove itself.
    auto copy = handlers_;
    // The map is ordered by token, so handlers run in the order they were added. A handler that
    // another one removes during the round is still called in it. What the handlers return is
    // ignored.
    for (auto& entry : copy) entry.second->Invoke(args...);
  }
  // Lets go of the host's handlers; later raises reach nobody.
  void clear() { handlers_.clear(); }

 private:
  std::map<INT64, ComPtr<Handler>> handlers_;
  INT64 next_ = 0;
};

// ---------------------------------------------------------------- event arguments

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, UINT64 id)
      : Object("NavigationStartingArgs", {&IID_ICoreWebView2NavigationStartingEventArgs}),
        uri_(std::move(uri)),
        id_(id) {}
  // Read after the event was raised: the handlers have run by then, and put_Cancel has left the
  // host's decision here.
  bool cancelled() const { return cancel_; }

  // The host gets its own copy and has to free it.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coTaskCopy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
    return notImplemented("NavigationStartingArgs.get_RequestHeaders");
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = cancel_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    // BOOL is an integer; anything but 0 counts as true.
    cancel_ = value != FALSE;
    return S_OK;
  }
  // The start and the completion of one load carry the same number, so the host can pair them.
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    *value = id_;
    return S_OK;
  }

 private:
  std::wstring uri_;
  UINT64 id_;
  bool cancel_ = false;
};

// Reports a load that worked. A load the host cancels does not get as far as this event, so there
// is no failure to carry.
class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  explicit NavigationCompletedArgs(UINT64 id)
      : Object("NavigationCompletedArgs", {&IID_ICoreWebView2NavigationCompletedEventArgs}),
        id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
    *value = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    *value = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
};

// A message from the page with the address it claims to come from. What the two readers return
// depends on how it was posted, which is what lets a test send the host a message of the wrong
// kind.
class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // asText: posted as a string (postMessage("...")); otherwise as an object.
  WebMessageArgs(std::wstring source, std::string message, bool asText)
      : Object("WebMessageArgs", {&IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(std::move(source)),
        message_(std::move(message)),
        asText_(asText) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = coTaskCopy(source_);
    return S_OK;
  }
  // A message posted as text becomes a JSON string, with quotes and escapes: hi reads as "hi" in
  // quotes. One posted as an object is JSON already and goes out unchanged.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = coTaskCopy(wide(asText_ ? Json(message_).dump() : message_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    // The runtime answers this way too when the message is not a string, so a host must check the
    // result before it uses the pointer.
    if (!asText_) {
      *text = nullptr;
      return E_INVALIDARG;
    }
    *text = coTaskCopy(wide(message_));
    return S_OK;
  }

 private:
  std::wstring source_;
  // Plain text when asText_ is set, JSON source otherwise.
  std::string message_;
  bool asText_;
};

// Carries the host's answer to a request for a new window back to the step that raised it, which
// notes whether the host handled it and whether it supplied a view.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri)
      : Object("NewWindowArgs", {&IID_ICoreWebView2NewWindowRequestedEventArgs}),
        uri_(std::move(uri)) {}
  bool handled() const { return handled_; }
  bool windowGiven() const { return static_cast<bool>(window_); }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coTaskCopy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    window_ = ComPtr<ICoreWebView2>(window);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
    *window = window_.get();
    // The caller gets a reference of its own; null is a normal answer when no view was given.
    if (*window != nullptr) (*window)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled_ = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override {
    return notImplemented("NewWindowArgs.GetDeferral");
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return notImplemented("NewWindowArgs.get_WindowFeatures");
  }

 private:
  std::wstring uri_;
  ComPtr<ICoreWebView2> window_;
  bool handled_ = false;
};

// ---------------------------------------------------------------- settings

class Settings final : public Object<ICoreWebView2Settings> {
 public:
  Settings() : Object("Settings", {&IID_ICoreWebView2Settings}) {}

// Makes the getter and setter of one setting. The name itself, turned into a string, is the key in
// values_, and it is also the name the transcript shows. Changes are noted, reads are not.
#define STANDIN_SETTING(Name)                                                  \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                 \
    *value = values_[#Name] ? TRUE : FALSE;                                    \
    return S_OK;                                                               \
  }                                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                  \
    values_[#Name] = value != FALSE;                                           \
    note(std::string("Settings.put_" #Name " ") + (value ? "TRUE" : "FALSE")); \
    return S_OK;                                                               \
  }
  // Each name here needs an entry of the same spelling in values_: the getter uses operator[],
  // which would add a missing key as false and so report the setting as off.
  STANDIN_SETTING(IsScriptEnabled)
  STANDIN_SETTING(IsWebMessageEnabled)
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
  STANDIN_SETTING(IsStatusBarEnabled)
  STANDIN_SETTING(AreDevToolsEnabled)
  STANDIN_SETTING(AreDefaultContextMenusEnabled)
  STANDIN_SETTING(AreHostObjectsAllowed)
  STANDIN_SETTING(IsZoomControlEnabled)
  STANDIN_SETTING(IsBuiltInErrorPageEnabled)
#undef STANDIN_SETTING

 private:
  // Every setting starts on, as in the runtime.
  std::map<std::string, bool, std::less<>> values_{{"IsScriptEnabled", true},
                                                   {"IsWebMessageEnabled", true},
                                                   {"AreDefaultScriptDialogsEnabled", true},
                                                   {"IsStatusBarEnabled", true},
                                                   {"AreDevToolsEnabled", true},
                                                   {"AreDefaultContextMenusEnabled", true},
                                                   {"AreHostObjectsAllowed", true},
                                                   {"IsZoomControlEnabled", true},
                                                   {"IsBuiltInErrorPageEnabled", true}};
};

// ---------------------------------------------------------------- the web view and its page

// What the address of a document set by NavigateToString reads as.
constexpr wchar_t pageURI[] = L"data:text/html;charset=utf-8;base64,PCFET0NUWVBFIGh0bWw+";
// Milliseconds from one answer to the next question. Counting from the answer means that two polls
// are not under way at once, however slow the host is.
constexpr UINT pollInterval = 700;

class Controller;

// Plays page and runtime in one. The host's calls come in as COM methods; the page's calls go out
// as web messages, and their answers return as scripts passed to ExecuteScript, which settle()
// matches up. Polling and the steps run side by side, both on the UI thread, so the members need
// no lock. No script or HTML is really run.
class WebView final : public Object<ICoreWebView2> {
 public:
  // The steps are read when the view is made, and each new view starts them from the beginning.
  explicit WebView(Controller* controller)
      : Object("WebView", {&IID_ICoreWebView2}), controller_(controller), steps_(readSteps()) {}

  // Called from Controller::Close. The host may still hold a reference to the view, so the object
  // can live on, but from here it neither calls the controller nor reaches the host through
  // events.
  void closed() {
    closed_ = true;
    controller_ = nullptr;
    // Timer tasks hold a bare pointer to the view, so they have to be dropped here, before the
    // last reference to it can go.
    Dispatcher::get().stopAll();
    messages_.clear();
    navigationStarting_.clear();
    navigationCompleted_.clear();
    newWindow_.clear();
  }

  // ---- what the host uses

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    note("WebView.get_Settings");
    // Made at the first request and kept, so each call gives the same object and the values the
    // host has set last.
    if (!settings_) settings_ = make<Settings>();
    *settings = settings_.get();
    settings_->AddRef();
    return S_OK;
  }

  // The script is counted and described but not run. Its id, "script1", "script2" and so on, goes
  // back through the queue, after this call has returned.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    std::string text = utf8(script);
    std::string id = "script" + std::to_string(++scripts_);
    note("WebView.AddScriptToExecuteOnDocumentCreated " + id + " " + describeScript(text));
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    Dispatcher::get().post([done, id] {
      // The handler is optional; a host that does not need the id may pass null.
      if (done) done->Invoke(S_OK, wide(id).c_str());
    });
    return S_OK;
  }

  // Only settle calls mean something here; other scripts are noted and change nothing.
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    std::string text = utf8(script);
    note("WebView.ExecuteScript " + brief(text, 200));
    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
    // self keeps the view alive until the task has run; this is there for plain access to its
    // members.
    Dispatcher::get().post([this, self = ComPtr<WebView>(this), done, text] {
      // The page sees the answer before the host hears that its script has run. After a close the
      // script is ignored, but the handler is still told.
      if (!closed_) settle(text);
      if (done) done->Invoke(S_OK, L"null");
    });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    std::string text = utf8(html);
    note("WebView.NavigateToString " + std::to_string(text.size()) + " chars, starts " +
         jsonQuoted(text.substr(0, 15)));
    // Numbered at the call and not in the task, so numbers follow the order in which the host
    // asked.
    UINT64 id = ++navigations_;
    // The HTML is not kept: a load is just its events. First the host may cancel it; if it does
    // not, completion follows and the page begins.
    Dispatcher::get().post([this, self = ComPtr<WebView>(this), id] {
      if (closed_) return;
      auto args = make<NavigationStartingArgs>(pageURI, id);
      navigationStarting_.raise(static_cast<ICoreWebView2*>(this), args.get());
      if (args->cancelled()) {
        note("page: its own load was cancelled");
        return;
      }
      // A second trip through the queue, so whatever the host's handlers posted during
      // NavigationStarting comes before the completion.
      Dispatcher::get().post([this, self, id] {
        if (closed_) return;
        auto done = make<NavigationCompletedArgs>(id);
        navigationCompleted_.raise(static_cast<ICoreWebView2*>(this), done.get());
        // After the completion event, so the host hears that the load is done before the page's
        // first message.
        loaded();
      });
    });
    return S_OK;
  }

  // Adding and removing handlers is noted, so the transcript shows which events the host takes and
  // which it gives back.
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    note("WebView.add_WebMessageReceived");
    return messages_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    note("WebView.remove_WebMessageReceived");
    return messages_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                         EventRegistrationToken* token) override {
    note("WebView.add_NavigationStarting");
    return navigationStarting_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
    note("WebView.remove_NavigationStarting");
    return navigationStarting_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                          EventRegistrationToken* token) override {
    note("WebView.add_NavigationCompleted");
    return navigationCompleted_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
    note("WebView.remove_NavigationCompleted");
    return navigationCompleted_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                         EventRegistrationToken* token) override {
    note("WebView.add_NewWindowRequested");
    return newWindow_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    note("WebView.remove_NewWindowRequested");
    return newWindow_.remove(token);
  }

  // ---- the rest of ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override {
    // The interface has pure virtual members that must all be defined, so each one the host is not
    // played is still here; it notes the call and refuses it.
    return notImplemented("WebView.get_Source");
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override {
    return notImplemented("WebView.Navigate");
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                               EventRegistrationToken*) override {
    return notImplemented("WebView.add_ContentLoading");
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override {
    return notImplemented("WebView.remove_ContentLoading");
  }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                              EventRegistrationToken*) override {
    return notImplemented("WebView.add_SourceChanged");
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override {
    return notImplemented("WebView.remove_SourceChanged");
  }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return notImplemented("WebView.add_HistoryChanged");
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override {
    return notImplemented("WebView.remove_HistoryChanged");
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override {
    return notImplemented("WebView.add_FrameNavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
    return notImplemented("WebView.remove_FrameNavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override {
    return notImplemented("WebView.add_FrameNavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
    return notImplemented("WebView.remove_FrameNavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                    EventRegistrationToken*) override {
    return notImplemented("WebView.add_ScriptDialogOpening");
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override {
    return notImplemented("WebView.remove_ScriptDialogOpening");
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                    EventRegistrationToken*) override {
    return notImplemented("WebView.add_PermissionRequested");
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override {
    return notImplemented("WebView.remove_PermissionRequested");
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                              EventRegistrationToken*) override {
    return notImplemented("WebView.add_ProcessFailed");
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override {
    return notImplemented("WebView.remove_ProcessFailed");
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return notImplemented("WebView.RemoveScriptToExecuteOnDocumentCreated");
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return notImplemented("WebView.CapturePreview");
  }
  HRESULT STDMETHODCALLTYPE Reload() override { return notImplemented("WebView.Reload"); }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override {
    return notImplemented("WebView.PostWebMessageAsJson");
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override {
    return notImplemented("WebView.PostWebMessageAsString");
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return notImplemented("WebView.CallDevToolsProtocolMethod");
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override {
    return notImplemented("WebView.get_BrowserProcessId");
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override {
    return notImplemented("WebView.get_CanGoBack");
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override {
    return notImplemented("WebView.get_CanGoForward");
  }
  HRESULT STDMETHODCALLTYPE GoBack() override { return notImplemented("WebView.GoBack"); }
  HRESULT STDMETHODCALLTYPE GoForward() override { return notImplemented("WebView.GoForward"); }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return notImplemented("WebView.GetDevToolsProtocolEventReceiver");
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return notImplemented("WebView.Stop"); }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    return notImplemented("WebView.add_DocumentTitleChanged");
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override {
    return notImplemented("WebView.remove_DocumentTitleChanged");
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override {
    return notImplemented("WebView.get_DocumentTitle");
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
    return notImplemented("WebView.AddHostObjectToScript");
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override {
    return notImplemented("WebView.RemoveHostObjectFromScript");
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    return notImplemented("WebView.OpenDevToolsWindow");
  }
  HRESULT STDMETHODCALLTYPE
  add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
                                       EventRegistrationToken*) override {
    return notImplemented("WebView.add_ContainsFullScreenElementChanged");
  }
  HRESULT STDMETHODCALLTYPE
  remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return notImplemented("WebView.remove_ContainsFullScreenElementChanged");
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override {
    return notImplemented("WebView.get_ContainsFullScreenElement");
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return notImplemented("WebView.add_WebResourceRequested");
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override {
    return notImplemented("WebView.remove_WebResourceRequested");
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return notImplemented("WebView.AddWebResourceRequestedFilter");
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return notImplemented("WebView.RemoveWebResourceRequestedFilter");
  }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return notImplemented("WebView.add_WindowCloseRequested");
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override {
    return notImplemented("WebView.remove_WindowCloseRequested");
  }

 private:
  // A bound name's script reads as the name; the bridge's machinery by what it defines.
  static std::string describeScript(const std::string& text) {
    // A script that starts with window["zqStatus"] is noted as "binds zqStatus". One without the
    // closing quote, or with another start, is shown by its first 40 bytes.
    const std::string bindPrefix = "window[\"";
    // rfind with position 0 looks at the start only, so this asks whether the text begins with the
    // prefix.
    if (text.rfind(bindPrefix, 0) == 0) {
      size_t end = text.find('"', bindPrefix.size());
      if (end != std::string::npos)
        return "binds " + text.substr(bindPrefix.size(), end - bindPrefix.size());
    }
    return brief(text, 40);
  }

  void loaded() {
    // The count is of the scripts the host has registered so far.
    note("page: loaded, " + std::to_string(scripts_) + " scripts ran before its own");
    // Set before poll(), which returns at once while it is false.
    polling_ = true;
    // The first poll goes out before the first step, so on the first load it has sequence number 1
    // and the steps' calls come after it.
    poll();
    advance();
  }

  // ---- the page's calls, as the bridge's script makes them

  using Answer = std::function<void(bool ok, const Json& value)>;

  // Sends one call to the host and keeps what to do with its answer. The answer comes later, when
  // the host runs a settle script with the same sequence number.
  void call(const std::string& name, const Json& args, Answer answer) {
    unsigned long long seq = ++sequence_;
    Json message = {{"seq", seq}, {"name", name}, {"args", args}};
    // Entered before the message goes out, so the answer finds it however soon the host replies.
    pending_[seq] = {name, std::move(answer)};
    // The message is a string that contains JSON, not an object. A call without arguments reads
    // {"args":[],"name":"zqStatus","seq":1}.
    deliver(std::wstring(pageURI), message.dump(), true);
  }

  // The host's handlers run inside this call, so anything they do, even closing the view, has
  // happened when it returns.
  void deliver(const std::wstring& source, const std::string& text, bool asText) {
    auto args = make<WebMessageArgs>(source, text, asText);
    messages_.raise(static_cast<ICoreWebView2*>(this), args.get());
  }

  // Takes the host's script apart as text. "window.__zqBridge.settle(3,true,{"a":1});" leaves
  // 3,true,{"a":1} between the brackets, which is then read as an array of three.
  void settle(const std::string& script) {
    // window.__zqBridge.settle(SEQ,true|false,VALUE);
    const std::string prefix = "window.__zqBridge.settle(";
    // The size is checked so that the prefix and the closing ");" cannot overlap, and the length
    // taken below cannot fall under zero.
    if (script.rfind(prefix, 0) != 0 || script.size() < prefix.size() + 2 ||
        script.compare(script.size() - 2, 2, ");") != 0) {
      note("page: a script that settles nothing");
      return;
    }
    std::string inner = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    // The added brackets make the JSON parser split the arguments, so commas inside the value do
    // no harm. With exceptions off, bad JSON comes back as a discarded value.
    Json parts = Json::parse("[" + inner + "]", nullptr, false);
    // Exactly three parts are accepted: a number without a sign, a boolean and any value. An empty
    // settle() gives an array of size 0 and is refused here.
    if (parts.is_discarded() || parts.size() != 3 || !parts[0].is_number_unsigned() ||
        !parts[1].is_boolean()) {
      note("page: a settle call it cannot read");
      return;
    }
    auto found = pending_.find(parts[0].get<unsigned long long>());
    // A second answer to the same call ends here as well, since the first one removed the entry.
    if (found == pending_.end()) {
      note("page: settles a call it never made: " + parts[0].dump() +
           (parts[1].get<bool>() ? " resolved " : " rejected ") + parts[2].dump());
      return;
    }
    auto [name, answer] = std::move(found->second);
    // Removed before the answer runs, because the answer may make new calls that change the map.
    pending_.erase(found);
    // Status answers come with every poll and would fill the transcript; poll() notes those that
    // differ from the last.
    if (name != "zqStatus") {
      note("page: " + name + " " + (parts[1].get<bool>() ? "resolved " : "rejected ") +
           parts[2].dump());
    }
    if (answer) answer(parts[1].get<bool>(), parts[2]);
  }

  void poll() {
    // A timer set before "stop-polling" still fires, and ends here.
    if (!polling_ || closed_) return;
    call("zqStatus", Json::array(), [this](bool ok, const Json& value) {
      // Only a change is noted, shown and checked against a waiting "until". status_ starts as
      // null, so the first real status counts as a change.
      if (ok && value != status_) {
        status_ = value;
        note("page: status " + value.dump());
        showStatus(value);
        checkCondition();
      }
      // The next poll is set when this one is answered, resolved or rejected; a host that does not
      // answer gets no further polls. polling_ is asked again because a step may have stopped it
      // meanwhile.
      if (polling_) Dispatcher::get().later(pollInterval, [this] { poll(); });
    });
  }

  // ---- the steps

  void checkCondition() {
    // Nothing waits, or no status has been read yet; in the second case the condition stays for
    // the next change.
    if (condition_.empty() || !status_.is_object()) return;
    // "state=ready,failed" splits into the member state and the wanted values ready and failed.
    size_t eq = condition_.find('=');
    std::string field = condition_.substr(0, eq);
    std::string wanted = condition_.substr(eq + 1);
    auto member = status_.find(field);
    // A member that is missing, or is a number or a boolean, does not match; the wait goes on.
    if (member == status_.end() || !member->is_string()) return;
    std::istringstream values(wanted);
    std::string value;
    while (std::getline(values, value, ',')) {
      // Compared whole and exactly, so a space after a comma is part of the value.
      if (value == member->get<std::string>()) {
        // Cleared first, so a later status that also fits does not move the steps on a second
        // time.
        condition_.clear();
        // Through the queue and not directly: this also runs from inside advance(), and a direct
        // call would start a second loop within the first.
        advanceLater();
        return;
      }
    }
  }

  // Puts the last status into a step's arguments. With id "42" in the status, [$id, 1] becomes
  // ["42", 1]. The value comes with its own quotes, so the step writes $id without any.
  Json arguments(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '$') {
        size_t end = i + 1;
        // The name runs over letters, digits and underscores and ends at the first other
        // character.
        while (end < text.size() &&
               (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
          ++end;
        std::string field = text.substr(i + 1, end - i - 1);
        auto member = status_.is_object() ? status_.find(field) : status_.end();
        // No status yet, no such member or one that is not a string: the argument becomes an empty
        // string and the call is still made.
        std::string value = status_.is_object() && member != status_.end() && member->is_string()
                                ? member->get<std::string>()
                                : std::string();
        out += Json(value).dump();
        // Reading goes on after the name, so a dollar sign within the inserted value is not
        // replaced again.
        i = end;
      } else {
        out += text[i++];
      }
    }
    // A step without arguments calls with an empty array.
    Json args = Json::parse(out.empty() ? "[]" : out, nullptr, false);
    if (args.is_discarded()) {
      // The step is not skipped: the call goes out with no arguments, and this line tells why.
      note("page: step arguments are not JSON: " + text);
      return Json::array();
    }
    return args;
  }

  void advanceLater() {
    Dispatcher::get().post([this, self = ComPtr<WebView>(this)] { advance(); });
  }

  // Runs steps until one has to wait, then returns; whatever ends the wait calls advance() again.
  // Each waiting step must therefore arrange exactly one way back, or the steps would stop there
  // or run two at a time.
  void advance() {
    // Asked before each step, because a handler raised by the last one may have closed the view.
    while (!closed_ && next_ < steps_.size()) {
      // Moved past before it is played, so coming back after a wait goes on with the following
      // step.
      const Step step = steps_[next_++];
      // Meant for the export, which has dealt with it before there was a page.
      if (step.verb == "refuse-environment") continue;
      if (step.verb == "until") {
        condition_ = step.rest;
        note("page: waits until " + step.rest);
        // Checked at once too: the status may already fit, and if it does not change again no poll
        // would look at the condition.
        checkCondition();
        return;
      }
      if (step.verb == "call" || step.verb == "post") {
        // The name ends at the first space; without one the whole rest is the name and there are
        // no arguments.
        size_t cut = step.rest.find(' ');
        std::string name = step.rest.substr(0, cut);
        Json args = arguments(cut == std::string::npos ? "" : step.rest.substr(cut + 1));
        note("page: calls " + name + " " + args.dump());
        // "call" goes on when the answer is there, whether resolved or rejected. "post" goes
        // straight to the next step, and settle() still notes its answer when it comes.
        bool wait = step.verb == "call";
        call(name, args, [this, wait](bool, const Json&) {
          if (wait) advanceLater();
        });
        if (wait) return;
        continue;
      }
      if (step.verb == "wait") {
        // The rest must be a number of milliseconds that std::stoul can read.
        Dispatcher::get().later(static_cast<UINT>(std::stoul(step.rest)), [this] { advance(); });
        return;
      }
      if (step.verb == "navigate") {
        // Only the question to the host is played: whichever way it decides, no completion follows
        // and the page stays as it was.
        auto args = make<NavigationStartingArgs>(wide(step.rest), ++navigations_);
        navigationStarting_.raise(static_cast<ICoreWebView2*>(this), args.get());
        note("page: navigation to " + step.rest +
             (args->cancelled() ? " cancelled" : " went ahead"));
        continue;
      }
      if (step.verb == "newwindow") {
        // With no handler registered both answers keep their first values, and the line reads "not
        // handled, no window given".
        auto args = make<NewWindowArgs>(wide(step.rest));
        newWindow_.raise(static_cast<ICoreWebView2*>(this), args.get());
        note(std::string("page: new window for ") + step.rest +
             (args->handled() ? " handled" : " not handled") +
             (args->windowGiven() ? ", a window given" : ", no window given"));
        continue;
      }
      if (step.verb == "message" || step.verb == "message-json") {
        // The source ends at the first space, so it cannot contain one; the text may.
        size_t cut = step.rest.find(' ');
        std::string source = step.rest.substr(0, cut);
        std::string text = cut == std::string::npos ? "" : step.rest.substr(cut + 1);
        note("page: posts from " + source + " " + jsonQuoted(text));
        // "page" stands for the address of the page's own document, which lets a step send a
        // message that differs from a real one in its text alone. "message-json" hands the text
        // over as JSON source.
        deliver(source == "page" ? std::wstring(pageURI) : wide(source), text,
                step.verb == "message");
        continue;
      }
      if (step.verb == "closebutton") {
        note("page: the close button is clicked");
        HWND parent = parentWindow();
        // The same message a click on the close button leads to. It is posted, so the window
        // handles it after the steps have come to their next pause, not within this one.
        if (parent != nullptr) PostMessageW(parent, WM_SYSCOMMAND, SC_CLOSE, 0);
        continue;
      }
      if (step.verb == "touch") {
        note("page: touches " + step.rest);
        // Append mode creates the file when it is missing and leaves the contents of an existing
        // one alone.
        if (FILE* f = _wfopen(wide(step.rest).c_str(), L"ab")) std::fclose(f);
        continue;
      }
      if (step.verb == "await-file") {
        note("page: awaits " + step.rest);
        awaitFile(wide(step.rest));
        return;
      }
      if (step.verb == "stop-polling") {
        // A poll already sent is still answered and its status still used; no new one follows.
        polling_ = false;
        continue;
      }
      // Noted and passed over; the steps after it still run.
      note("page: unknown step " + step.verb);
    }
  }

  // Looks at once and then every 100 ms, with no limit of its own: the end of the view is what
  // stops it. A directory of that name counts as well.
  void awaitFile(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      note("page: found " + utf8(path.c_str()));
      advanceLater();
      return;
    }
    Dispatcher::get().later(100, [this, path] { awaitFile(path); });
  }

  // These two need the whole of Controller, so they are defined after it.
  HWND parentWindow();
  void showStatus(const Json& status);

  // A plain pointer, as the controller owns the view and a counted one back would keep both alive.
  // Null once closed() has run.
  Controller* controller_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  // What an "until" step waits for, as FIELD=V1,V2; empty when none waits.
  std::string condition_;
  ComPtr<Settings> settings_;
  Event<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Event<ICoreWebView2NavigationStartingEventHandler> navigationStarting_;
  Event<ICoreWebView2NavigationCompletedEventHandler> navigationCompleted_;
  Event<ICoreWebView2NewWindowRequestedEventHandler> newWindow_;
  // Calls without an answer yet, by sequence number, each with its name for the transcript and
  // what to do next.
  std::map<unsigned long long, std::pair<std::string, Answer>> pending_;
  unsigned long long sequence_ = 0;
  UINT64 navigations_ = 0;
  int scripts_ = 0;
  // The last status that differed from the one before it; null until the first answer. Conditions
  // and $FIELD arguments read it.
  Json status_;
  bool polling_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------- the controller

class Controller final : public Object<ICoreWebView2Controller3> {
 public:
  // All three versions of the interface form one line of inheritance, so one object and one
  // pointer answer for each.
  explicit Controller(HWND parent)
      : Object("Controller", {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                              &IID_ICoreWebView2Controller3}),
        parent_(parent) {
    // 96 dpi is scale 1, so 120 dpi gives 1.25 and 144 dpi gives 1.5.
    UINT dpi = GetDpiForWindow(parent);
    // The runtime starts at the monitor's scale and follows it.
    scale_ = dpi / 96.0;
    // Where a real runtime draws the page; here it shows what the page last read.
    surface_ = CreateWindowExW(0, L"STATIC", L"WebView2 stand-in", WS_CHILD | SS_LEFT | SS_NOPREFIX,
                               0, 0, 0, 0, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    // Made last, once the window it reports to exists. The view gets a pointer back to this
    // object, which Close() makes it drop.
    view_ = make<WebView>(this);
  }

  HWND parent() const { return parent_; }

  void show(const std::string& text) {
    // After Close() there is no window to write to.
    if (surface_ != nullptr)
      SetWindowTextW(surface_, wide("WebView2 stand-in\r\n\r\n" + text).c_str());
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
    *value = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible_ = value;
    if (surface_ != nullptr) ShowWindow(surface_, value ? SW_SHOW : SW_HIDE);
    note(std::string("Controller.put_IsVisible ") + (value ? "TRUE" : "FALSE"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
    *value = bounds_;
    return S_OK;
  }
  // The bounds are in the parent's client coordinates, in device pixels, and the window that
  // stands for the page is moved to them.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds_ = value;
    if (surface_ != nullptr) {
      MoveWindow(surface_, value.left, value.top, value.right - value.left,
                 value.bottom - value.top, TRUE);
    }
    RECT client{};
    GetClientRect(parent_, &client);
    // The parent's client size stands beside the bounds, so the transcript shows whether the page
    // fills its window.
    note("Controller.put_Bounds " + rectText(value) + " (parent client " + rectText(client) + ")");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* value) override {
    *value = zoom_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
    // Kept for viewport(); the window itself does not change.
    zoom_ = value;
    note("Controller.put_ZoomFactor " + std::to_string(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                  EventRegistrationToken*) override {
    return notImplemented("Controller.add_ZoomFactorChanged");
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
    return notImplemented("Controller.remove_ZoomFactorChanged");
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override {
    return notImplemented("Controller.SetBoundsAndZoomFactor");
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    // Noted only; the keyboard focus stays where it is.
    note("Controller.MoveFocus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) override {
    return notImplemented("Controller.add_MoveFocusRequested");
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override {
    return notImplemented("Controller.remove_MoveFocusRequested");
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                         EventRegistrationToken*) override {
    return notImplemented("Controller.add_GotFocus");
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override {
    return notImplemented("Controller.remove_GotFocus");
  }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                          EventRegistrationToken*) override {
    return notImplemented("Controller.add_LostFocus");
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override {
    return notImplemented("Controller.remove_LostFocus");
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
      ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override {
    return notImplemented("Controller.add_AcceleratorKeyPressed");
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    return notImplemented("Controller.remove_AcceleratorKeyPressed");
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* value) override {
    *value = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override {
    return notImplemented("Controller.put_ParentWindow");
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    return notImplemented("Controller.NotifyParentWindowPositionChanged");
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Noted before anything is taken down, and at each call, so the transcript ends with the size
    // the page had last.
    note("Controller.Close (page viewport " + viewport() + ")");
    // A second Close does nothing more and still gives S_OK.
    if (!closed_) {
      closed_ = true;
      // First the view, so that no timer or task is left to write to the window destroyed next.
      view_->closed();
      // Windows destroys child windows with their parent, so when the host's window went first
      // this one is already gone.
      if (IsWindow(surface_)) DestroyWindow(surface_);
      // show(), put_IsVisible and put_Bounds check for null and leave the window out from now on.
      surface_ = nullptr;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
    note("Controller.get_CoreWebView2");
    // A closed controller gives out no view, and the caller's pointer is left as it was.
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    *value = view_.get();
    view_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) override {
    return notImplemented("Controller.get_DefaultBackgroundColor");
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override {
    return notImplemented("Controller.put_DefaultBackgroundColor");
  }
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* value) override {
    *value = scale_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double value) override {
    // Changes the size viewport() works out; the bounds stay in device pixels.
    scale_ = value;
    note("Controller.put_RasterizationScale " + number(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* value) override {
    *value = detectScale_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) override {
    // Kept, noted and reported back; scale_ itself changes through put_RasterizationScale.
    detectScale_ = value;
    note(std::string("Controller.put_ShouldDetectMonitorScaleChanges ") +
         (value ? "TRUE" : "FALSE"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(
      ICoreWebView2RasterizationScaleChangedEventHandler*, EventRegistrationToken*) override {
    return notImplemented("Controller.add_RasterizationScaleChanged");
  }
  HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(EventRegistrationToken) override {
    return notImplemented("Controller.remove_RasterizationScaleChanged");
  }
  // Raw pixels is the one mode played, and viewport() counts on it when it divides the bounds by
  // the scale.
  HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* value) override {
    *value = COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE) override {
    return notImplemented("Controller.put_BoundsMode");
  }

  // The page's size in CSS pixels: the bounds in device pixels over the
  // rasterization scale and the zoom.
  std::string viewport() const {
    // Bounds of 1200 by 900 at scale 1.5 and zoom 1 give "800x600 css px at scale 1.5, monitor 144
    // dpi". The monitor's value is read afresh, so a scale that did not follow it shows up.
    double factor = scale_ * zoom_;
    std::ostringstream out;
    out << number((bounds_.right - bounds_.left) / factor) << "x"
        << number((bounds_.bottom - bounds_.top) / factor) << " css px at scale " << number(scale_)
        << ", monitor " << GetDpiForWindow(parent_) << " dpi";
    return out.str();
  }

  // %g leaves out trailing zeros and keeps six significant digits: 1.0 reads "1", 1.25 reads
  // "1.25".
  static std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
  }

 private:
  // The host's window; it is used here but not destroyed.
  HWND parent_;
  HWND surface_ = nullptr;
  ComPtr<WebView> view_;
  // Empty until the host calls put_Bounds, so a page that was given no bounds is noted as 0x0.
  RECT bounds_{};
  BOOL visible_ = TRUE;
  BOOL detectScale_ = TRUE;
  double scale_ = 1.0;
  double zoom_ = 1.0;
  bool closed_ = false;
};

void WebView::showStatus(const Json& status) {
  // After a close there is nothing left to show the status on.
  if (controller_ == nullptr) return;
  std::string text = "The page reads:\r\n";
  // Strings are shown bare and other values as JSON, so {"id":"42","ready":true} gives the lines
  // "id: 42" and "ready: true".
  for (auto& [name, value] : status.items()) {
    text +=
        "  " + name + ": " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\r\n";
  }
  controller_->show(text);
}

// Null after a close, which turns the "closebutton" step into a note and nothing more.
HWND WebView::parentWindow() { return controller_ != nullptr ? controller_->parent() : nullptr; }

// ---------------------------------------------------------------- the environment

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  Environment() : Object("Environment", {&IID_ICoreWebView2Environment}) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    RECT client{};
    GetClientRect(parent, &client);
    wchar_t title[64] = {};
    GetWindowTextW(parent, title, 64);
    // Noted before the handler is checked, so a call that is refused is in the transcript too.
    note("Environment.CreateCoreWebView2Controller parent " + jsonQuoted(utf8(title)) + " client " +
         rectText(client) + ", " + std::to_string(GetDpiForWindow(parent)) + " dpi");
    if (handler == nullptr) return E_POINTER;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    // The controller is made in the task, so the host's call has returned by then and the scale is
    // the one its window has at that moment.
    Dispatcher::get().post([done, parent] {
      auto controller = make<Controller>(parent);
      note("Controller ready, rasterization scale " +
           Controller::number(GetDpiForWindow(parent) / 96.0));
      // The local reference ends with the task, so the host has to take its own inside Invoke if
      // it wants to keep the controller.
      done->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                      ICoreWebView2WebResourceResponse**) override {
    return notImplemented("Environment.CreateWebResourceResponse");
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    note("Environment.get_BrowserVersionString");
    *version = coTaskCopy(L"0.0.0.0 stand-in");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return notImplemented("Environment.add_NewBrowserVersionAvailable");
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return notImplemented("Environment.remove_NewBrowserVersionAvailable");
  }
};

}  // namespace

// The one export the loader calls: the environment for a user data folder.
// Its arguments, in the order the loader passes them.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Read here for a refusal only; a view reads the list again for its page.
  std::vector<Step> steps = readSteps();
  // The first trace of a run: if it is missing, the loader has not called this DLL's export.
  note("CreateWebViewEnvironmentWithOptionsInternal checkRunningInstance " +
       std::to_string(checkRunningInstance) + ", runtime type " + std::to_string(runtimeType) +
       ", user data " + jsonQuoted(utf8(userDataFolder)) + ", options " +
       (options ? "given" : "none"));
  if (handler == nullptr) return E_POINTER;
  // The loader frees this DLL as soon as the call returns; the objects made
  // here must outlive that, as the real runtime's do.
  HMODULE self = nullptr;
  // The address of this function tells Windows which module is meant. Pinned, it stays loaded
  // until the process ends, however often it is freed. This must come before attach(), whose
  // window calls back into this code.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal),
                     &self);
  // Ties the queue to the thread of this call, so it has to be one that runs a message loop or no
  // completion will arrive.
  Dispatcher::get().attach();
  std::optional<std::string> refuse = refusal(steps);
  // The refusal is the return value itself, and the handler is not called.
  if (refuse && *refuse == "now") {
    note("refused at once");
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  // Any text other than "now" counts as a refusal that comes later.
  bool later = refuse.has_value();
  // Both outcomes come through the message loop after S_OK has been returned, so a refusal here
  // reaches the host by another path than the one above.
  Dispatcher::get().post([done, later] {
    if (later) {
      note("refused through the completion handler");
      done->Invoke(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), nullptr);
      return;
    }
    auto environment = make<Environment>();
    // As with the controller, the host must take its own reference during the call to keep the
    // environment.
    done->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

// Live objects are not counted, so the answer is the same at any time: the DLL is still in use.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
