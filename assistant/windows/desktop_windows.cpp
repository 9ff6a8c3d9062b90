// The Windows desktop: folders, RustDesk's process, browser, clipboard and
// message box; the downloaded program's file (program_file_windows) and its
// signature check (signature_windows) have units of their own.
#include "desktop_windows.h"

#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "handles_windows.h"
#include "identifiers.h"
#include "paths.h"
#include "platform.h"
#include "program_file_windows.h"
#include "text_windows.h"

namespace zq {

namespace {

// Implements the Desktop interface on Win32 calls, together with the process, service and
// clipboard helpers beneath it. Child programs share one path: a ChildPlan becomes a command line,
// runChild starts it, and a ChildResult brings back the error, process ID, creation time and any
// captured output. Successful launches of the downloaded program are remembered under a lock;
// endOwnRustDesk later weighs them against a fresh process snapshot to pick what to end. Text is
// UTF-8 at the interface and UTF-16 at the system calls.
std::wstring environmentValue(const wchar_t* name) {
  return grownText(64, [name](wchar_t* buffer, DWORD size) {
    return GetEnvironmentVariableW(name, buffer, size);
  });
}

// Changes A to Z alone, whatever the locale; bytes of multi-byte UTF-8 characters lie above that
// range and pass untouched.
std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// user32 is loaded only when a message box is really needed.
MessageBoxFn messageBoxFunction() {
  // Looked up once, on the first call, and kept even when null, so callers test the pointer before
  // each use.
  static MessageBoxFn function = systemFunction<MessageBoxFn>(L"user32.dll", "MessageBoxW");
  return function;
}

constexpr UINT warningBoxStyle = MB_OK | MB_ICONWARNING;   // 48
constexpr UINT infoBoxStyle = MB_OK | MB_ICONINFORMATION;  // 64

class WindowsDesktop final : public Desktop {
 public:
  std::string localDataDir() override { return utf8(environmentValue(L"LOCALAPPDATA")); }

  std::string tempDir() override {
    // GetTempPathW takes the size before the buffer, hence the swapped arguments.
    return utf8(grownText(MAX_PATH + 1,
                          [](wchar_t* buffer, DWORD size) { return GetTempPathW(size, buffer); }));
  }

  std::string rustDeskConfigDir() override {
    return joinPath(utf8(environmentValue(L"APPDATA")), "RustDesk", "config");
  }

  std::string executablePath() override {
    // Long paths go beyond MAX_PATH; a full buffer means the path was cut.
    return utf8(grownText(MAX_PATH, [](wchar_t* buffer, DWORD size) {
      return GetModuleFileNameW(nullptr, buffer, size);
    }));
  }

  bool rustDeskRunning() override {
    ChildPlan plan =
        systemProgramPlan(L"tasklist.exe", {L"/FI", L"IMAGENAME eq rustdesk.exe", L"/NH"});
    plan.captureOutput = true;
    ChildResult result = runChild(plan);
    // tasklist succeeds even when its filter matches nothing, so the name is searched for in the
    // output. Lower case first, since the image may be spelled RustDesk.exe. If tasklist cannot be
    // started the output is empty and the answer is false.
    return lowerASCII(result.output).find("rustdesk.exe") != std::string::npos;
  }

  void stopRustDesk() override {
    // Goes by image name, so it also hits copies this program did not start, unlike
    // endOwnRustDesk. The result is ignored: having nothing to end is no error.
    runChild(systemProgramPlan(L"taskkill.exe", {L"/F", L"/IM", L"rustdesk.exe"}));
  }

  InstalledRustDesk installedRustDesk() override { return findRustDeskService(); }

  int endOwnRustDesk(const std::string& folder) override {
    std::vector<StartedProcess> launched;
    {
      // Held just for the copy, so a launch on another thread need not wait while processes are
      // listed and ended.
      std::lock_guard<std::mutex> hold(lock_);
      launched = launched_;
    }
    return endProcesses(ownProcesses(runningProcesses(), launched, fullPath(folder)));
  }

  OpenedHeldProgram holdProgram(const std::string& path) override {
    return holdProgramFile(path);
  }

  Error launchRustDesk(HeldProgram& program) override {
    // Started by name while the caller holds the file: the name cannot lead
    // to another file meanwhile.
    std::wstring full = wide(program.path());
    std::size_t cut = full.find_last_of(L"\\/");
    ChildPlan plan;
    plan.application = full;
    plan.arguments = {full};
    plan.workingDir = cut == std::wstring::npos ? std::wstring() : full.substr(0, cut + 1);
    // The user has to see this program. Without the wait, success means that the process was
    // started, not that it went on to run well.
    plan.hidden = false;
    plan.wait = false;
    ChildResult started = runChild(plan);
    if (!started.error) rememberLaunch(started);
    return started.error;
  }

  void openBrowser(const std::string& url) override {
    // No shell reads this command line, so an ampersand in the address stays plain text.
    ChildPlan plan =
        systemProgramPlan(L"rundll32.exe", {L"url.dll,FileProtocolHandler", wide(url)});
    plan.wait = false;
    runChild(plan);
  }

  void showError(const std::string& message) override {
    if (MessageBoxFn box = messageBoxFunction()) {
      box(nullptr, wide(message).c_str(), L"ZQ Support", warningBoxStyle);
    }
  }

  void showInfo(const std::string& message) override {
    if (MessageBoxFn box = messageBoxFunction()) {
      box(nullptr, wide(message).c_str(), L"ZQ Support", infoBoxStyle);
    }
  }

  void copyToClipboard(const std::string& id) override {
    // Only a checked ID goes on the clipboard. Through the clipboard itself,
    // not cmd and clip: the same text, and no program to be found by search.
    if (!isRustDeskID(id)) return;
    setClipboardText(wide(id));
  }

  // The qualification is needed: a plain machineID() would call this method again without end.
  std::string machineID() override { return zq::machineID(); }

  Error replaceFile(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    // Write-through delays the return until the move has reached the disk.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Error(systemErrorText(GetLastError()));
    }
    return {};
  }

  OpenedProgramFile createProgramFile(const std::string& path) override {
    return openProgramFile(path);
  }

 private:
  void rememberLaunch(const ChildResult& started) {
    std::lock_guard<std::mutex> hold(lock_);
    // The creation time is stored beside the ID because Windows reuses process IDs after a process
    // has ended.
    launched_.push_back({started.processID, started.created});
  }

  // Guards launched_, the one piece of state that the methods share.
  std::mutex lock_;
  std::vector<StartedProcess> launched_;
};

}  // namespace

// Writes one argument so that the usual Windows parsing rules give back the same text: a b becomes
// "a b".
std::wstring quoteArgument(std::wstring_view argument) {
  // Backslashes are special only before a quote, so text without blanks or quotes passes
  // unchanged. An empty argument must become "" or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  // No end condition here: the end is tested after the backslashes are counted, so that a trailing
  // run is still written.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      // Doubled, so that the closing quote stays a quote.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      // Twice the run plus one: a single backslash before a quote becomes three. The parser reads
      // the first two as one backslash and the third as the escape for the quote.
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      // Before an ordinary character backslashes stand for themselves, so C:\My Dir keeps its
      // single one.
      out.append(backslashes, L'\\');
      out += argument[i];
    }
  }
  out += L'"';
  return out;
}

std::wstring commandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    // CreateProcessW would stop reading at the null and drop the rest, so the whole line is
    // refused. runChild reports the empty result as an invalid parameter.
    if (argument.find(L'\0') != std::wstring::npos) return {};
    if (!line.empty()) line += L' ';
    line += quoteArgument(argument);
  }
  return line;
}

void hideWindow(STARTUPINFOW& startup, DWORD& creationFlags) {
  // The show setting covers a window the program opens itself, the creation flag the console of a
  // console program. Both are added to flags already set.
  startup.dwFlags |= STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  creationFlags |= CREATE_NO_WINDOW;
}

namespace {

// How a child is started, with the pipe for its standard output when that is
// captured. Stays in place until the child runs: the attribute list points
// into it.
struct ChildStart {
  // Begins with a plain STARTUPINFOW, so one pointer serves both forms; cb and the creation flag
  // tell the system which one it gets.
  STARTUPINFOEXW startup{};
  DWORD flags = 0;
  KernelHandle readEnd;
  KernelHandle writeEnd;
  std::vector<unsigned char> attributeBuffer;
  // Set only once the list is initialised, which tells startChild whether there is one to delete.
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  HANDLE inherited[1] = {};
};

// The write end goes only to this child, not to one that another thread
// starts meanwhile.
void inheritOnlyByChild(ChildStart& start) {
  SIZE_T size = 0;
  // This call is meant to fail: it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return;
  start.attributeBuffer.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(start.attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
  start.attributes = list;
  start.inherited[0] = start.writeEnd.get();
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, start.inherited,
                                sizeof start.inherited, nullptr, nullptr)) {
    // Switched to the extended form only after every step has worked. Otherwise cb and the flags
    // keep their plain values and the child starts with ordinary handle inheritance.
    start.startup.StartupInfo.cb = sizeof start.startup;
    start.startup.lpAttributeList = list;
    start.flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
}

Error captureOutput(ChildStart& start) {
  // Makes both pipe ends inheritable; the read end loses that again below.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    return Error(systemErrorText(GetLastError()));
  }
  start.readEnd.reset(readEnd);
  start.writeEnd.reset(writeEnd);
  // Only the child's end is handed down.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Only standard output is set, so the child's error output is not captured.
  start.startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
  start.startup.StartupInfo.hStdOutput = writeEnd;
  inheritOnlyByChild(start);
  return {};
}

Error startChild(const ChildPlan& plan, std::wstring& line, ChildStart& start,
                 PROCESS_INFORMATION& started) {
  // CreateProcessW may write into the command line, so it needs a changeable string. Handles are
  // inherited only when output is captured.
  BOOL ok =
      CreateProcessW(plan.application.empty() ? nullptr : plan.application.c_str(), line.data(),
                     nullptr, nullptr, plan.captureOutput ? TRUE : FALSE, start.flags, nullptr,
                     plan.workingDir.empty() ? nullptr : plan.workingDir.c_str(),
                     &start.startup.StartupInfo, &started);
  // Saved before the attribute list is deleted, since a later call may overwrite the last error.
  DWORD startError = ok ? ERROR_SUCCESS : GetLastError();
  if (start.attributes) DeleteProcThreadAttributeList(start.attributes);
  if (!ok) return Error(systemErrorText(startError));
  return {};
}

std::string readToEnd(HANDLE readEnd) {
  std::string output;
  char buffer[4096];
  DWORD got = 0;
  // ReadFile fails once the last write end is closed, which is the normal end here. Until then it
  // blocks.
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    output.append(buffer, got);
  }
  return output;
}

}  // namespace

std::uint64_t creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  // Zero stands for an unknown time.
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

namespace {

std::wstring imagePath(HANDLE process) {
  return grownText(MAX_PATH, [process](wchar_t* buffer, DWORD size) -> DWORD {
    DWORD length = size;
    if (!QueryFullProcessImageNameW(process, 0, buffer, &length)) {
      // This call does not say how much room it needs, so double is asked for: 260 characters,
      // then 520. Any other failure gives 0.
      return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? size * 2 : 0;
    }
    return length;
  });
}

}  // namespace

std::string fullPath(const std::string& path) {
  std::wstring given = wide(path);
  std::wstring full = grownText(MAX_PATH, [&given](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(given.c_str(), size, buffer, nullptr);
  });
  // The file need not exist: the path is only worked out as text, from the current folder if
  // relative. On failure the input comes back unchanged.
  return full.empty() ? path : utf8(full);
}

std::vector<ProcessEntry> runningProcesses() {
  std::vector<ProcessEntry> found;
  KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // A failed snapshot is INVALID_HANDLE_VALUE, not null, so both are tested.
  if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    // Leaves out this program, so that it cannot be picked for ending, and ID 0, the idle process,
    // which cannot be opened.
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    ProcessEntry process;
    process.pid = entry.th32ProcessID;
    process.parent = entry.th32ParentProcessID;
    KernelHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    // A process that may not be opened is still listed, with its ID and parent but no start time
    // or image.
    if (handle) {
      process.started = creationTime(handle.get());
      process.image = utf8(imagePath(handle.get()));
    }
    found.push_back(std::move(process));
  }
  return found;
}

int endProcesses(const std::vector<std::uint32_t>& pids) {
  int ended = 0;
  // TerminateProcess returns before the process is gone. All are told to end first and waited for
  // afterwards, so they shut down side by side.
  std::vector<KernelHandle> waiting;
  for (std::uint32_t pid : pids) {
    // SYNCHRONIZE is what allows the wait below; the right to terminate alone would not.
    KernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process || !TerminateProcess(process.get(), 1)) continue;
    ++ended;
    waiting.push_back(std::move(process));
  }
  // As taskkill does: back once they are gone, but never waiting forever.
  for (KernelHandle& process : waiting) WaitForSingleObject(process.get(), 5000);
  return ended;
}

InstalledRustDesk findRustDeskService(const wchar_t* serviceName) {
  InstalledRustDesk found;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return found;
  ServiceHandle service(OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_STATUS));
  if (!service) {
    // Refused is still there: only a missing service is none.
    if (GetLastError() != ERROR_ACCESS_DENIED) return found;
    found.found = true;
  } else {
    found.found = true;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                             reinterpret_cast<LPBYTE>(&status), sizeof status, &needed)) {
      // A service that is starting, stopping or paused does not count as running.
      found.running = status.dwCurrentState == SERVICE_RUNNING;
    }
  }
  // The service runs as SYSTEM, whose roaming folder RustDesk moves to the
  // LocalService profile.
  std::wstring windows = grownText(MAX_PATH, [](wchar_t* buffer, DWORD size) {
    return GetSystemWindowsDirectoryW(buffer, size);
  });
  if (!windows.empty()) {
    // With Windows in C:\Windows this starts with C:\Windows\ServiceProfiles. It is filled in for
    // a service that refused access too, and the folder is not checked for existence.
    found.configDir =
        utf8(windows) + "\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config";
  }
  return found;
}

ChildResult runChild(const ChildPlan& plan) {
  ChildResult result;
  std::wstring line = commandLine(plan.arguments);
  if (line.empty()) {
    result.error = Error(systemErrorText(ERROR_INVALID_PARAMETER));
    return result;
  }
  ChildStart start;
  start.startup.StartupInfo.cb = sizeof start.startup.StartupInfo;
  if (plan.hidden) hideWindow(start.startup.StartupInfo, start.flags);
  PROCESS_INFORMATION started{};
  if (plan.captureOutput) result.error = captureOutput(start);
  if (!result.error) result.error = startChild(plan, line, start, started);
  if (result.error) return result;
  KernelHandle process(started.hProcess);
  KernelHandle thread(started.hThread);
  result.processID = started.dwProcessId;
  // Read while the handle is open, which works even if the child has already exited.
  result.created = creationTime(process.get());

  if (plan.captureOutput) {
    // Our copy of the child's end must go, or the pipe never reports its end.
    start.writeEnd.reset();
    // Read before the wait: a child that fills the pipe blocks until someone reads, so waiting
    // first could hang both sides.
    result.output = readToEnd(start.readEnd.get());
  }
  // Captured output implies the wait, whatever the plan says, so the exit code is filled in then
  // too.
  if (plan.wait || plan.captureOutput) {
    WaitForSingleObject(process.get(), INFINITE);
    GetExitCodeProcess(process.get(), &result.exitCode);
  }
  return result;
}

ChildPlan systemProgramPlan(const std::wstring& program, std::vector<std::wstring> arguments) {
  ChildPlan plan;
  std::wstring folder = systemFolder();
  // Without the system folder nothing is started: no arguments, no command line.
  if (folder.empty()) return plan;
  // A full path, so the program is not searched for in the current folder or PATH.
  plan.application = folder + L"\\" + program;
  plan.arguments.reserve(arguments.size() + 1);
  // By convention the first argument is the program itself.
  plan.arguments.push_back(plan.application);
  for (std::wstring& argument : arguments) plan.arguments.push_back(std::move(argument));
  // Not the program's own folder, which the child would search for its DLLs.
  plan.workingDir = folder;
  return plan;
}

namespace {

class OpenedClipboard {
 public:
  explicit OpenedClipboard(HWND owner) {
    // Another program (a clipboard manager, say) may hold it for a moment.
    for (int attempt = 0; attempt < 10 && !open_; ++attempt) {
      if (attempt > 0) Sleep(50);
      open_ = OpenClipboard(owner) != FALSE;
    }
  }
  // A copy would close the clipboard a second time.
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  ~OpenedClipboard() {
    if (open_) CloseClipboard();
  }
  explicit operator bool() const { return open_; }

 private:
  bool open_ = false;
};

}  // namespace

bool setClipboardText(const std::wstring& text) {
  // The clipboard wants an owner window once it has been emptied.
  Window owner(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr));
  if (!owner) return false;
  // The clipboard requires movable memory. The extra character is the closing null: nine digits
  // take 10 times 2, or 20 bytes.
  GlobalMemory memory(GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t)));
  if (!memory) return false;
  auto* target = static_cast<wchar_t*>(GlobalLock(memory.get()));
  if (!target) return false;
  std::copy(text.begin(), text.end(), target);
  target[text.size()] = L'\0';
  GlobalUnlock(memory.get());

  // Opened only once the text is ready, so other programs are shut out briefly and an earlier
  // failure leaves the old contents. Declared after the owner, it is closed before that window
  // goes.
  OpenedClipboard clipboard(owner.get());
  if (!clipboard || !EmptyClipboard()) return false;
  // From here the system owns the memory.
  if (!SetClipboardData(CF_UNICODETEXT, memory.get())) return false;
  // Only after success: on the returns above the memory is still ours to free, while freeing it
  // now would take it from the clipboard.
  memory.release();
  return true;
}

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<WindowsDesktop>(); }

}  // namespace zq
