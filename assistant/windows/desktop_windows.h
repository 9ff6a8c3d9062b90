// The Windows side of the desktop seam, with the pieces its tests reach into.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "own_processes.h"
#include "seams.h"

namespace zq {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoteArgument(std::wstring_view argument);
// The whole command line; empty when an argument holds a NUL, which would cut it short.
std::wstring commandLine(const std::vector<std::wstring>& arguments);

// The program is started from a download folder that may hold anything, so
// neither DLLs nor programs are ever found by search there.
//
// Limits the DLL search of the whole process to the system folder and loads
// the DLLs that Windows does not protect from there; called first thing.
bool restrictDLLSearch();
// The system folder (GetSystemDirectoryW), without a trailing separator;
// empty when the system does not say.
std::wstring systemFolder();
// A function of a DLL loaded from the system folder only; null when missing.
FARPROC systemFunction(const wchar_t* dll, const char* name);
template <class Function>
Function systemFunction(const wchar_t* dll, const char* name) {
  // Through a plain function type, which GCC accepts as a generic pointer.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(systemFunction(dll, name)));
}

// Marks a child to start without any window: SW_HIDE and CREATE_NO_WINDOW.
void hideWindow(STARTUPINFOW& startup, DWORD& creationFlags);

struct ChildPlan {
  // arguments[0] names the program; without `application` it is looked up the
  // way Windows finds programs on the search path (tests only).
  std::vector<std::wstring> arguments;
  std::wstring application;
  std::wstring workingDir;
  bool hidden = true;
  bool wait = true;
  bool captureOutput = false;  // standard output through a pipe; implies wait
};

struct ChildResult {
  Error error;  // only for a failed start
  DWORD exitCode = 0;
  std::string output;
  DWORD processID = 0;
  std::uint64_t created = 0;  // the child's creation time (FILETIME as a number)
};

ChildResult runChild(const ChildPlan& plan);

// A system program by its full path in the system folder, started in that
// folder, hidden: never the look-alike beside the program or in the working folder.
ChildPlan systemProgramPlan(const std::wstring& program, std::vector<std::wstring> arguments);

// Creation time of a process (FILETIME as a number), 0 when unknown.
std::uint64_t creationTime(HANDLE process);
// path made absolute, as Windows would read it.
std::string fullPath(const std::string& path);
// Every process with its parent, creation time and program; the last two
// only where this user may ask (PROCESS_QUERY_LIMITED_INFORMATION).
std::vector<ProcessEntry> runningProcesses();
// Ends each and waits (up to 5 s) until it is gone; returns how many it ended.
int endProcesses(const std::vector<std::uint32_t>& pids);

// The "RustDesk" service as the service manager shows it to any user: asked
// with the least rights, never changed. Its configuration folder is the one
// RustDesk's service uses (the LocalService profile).
InstalledRustDesk findRustDeskService(const wchar_t* serviceName = L"RustDesk");

// Puts exactly text on the clipboard as Unicode text; false when it could not.
bool setClipboardText(const std::wstring& text);

// Machine GUID from the registry (machineid_windows), empty on any failure.
std::string machineID();
// One REG_SZ value, trimmed; empty when missing, of another type or unreadable.
std::string readRegistryText(HKEY root, const wchar_t* subKey, const wchar_t* valueName,
                             REGSAM view);

}  // namespace zq
