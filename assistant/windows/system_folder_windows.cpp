// Where the program's DLLs and helper programs come from: the system folder
// only. A customer starts the program from the browser's download folder,
// where any web site may have left a winhttp.dll or a cmd.exe.
//
// The import table names only DLLs that Windows loads from its own protected
// list (known DLLs). Every other DLL is delay-loaded (see the build's delay
// import libraries) through the hook below, which loads it from the system
// folder whatever the search path says.
#include <windows.h>
#include <delayimp.h>

#include <string>

#include "desktop_windows.h"
#include "text_windows.h"

namespace zq {

namespace {

FARPROC WINAPI loadFromSystemFolder(unsigned notice, PDelayLoadInfo info) {
  if (notice != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(
      LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

bool restrictDLLSearch() {
  // Also takes the program's and the current folder out of the search of
  // later LoadLibrary calls (our own and those inside system DLLs).
  bool restricted = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
  // The delay-loaded DLLs are loaded now, from the system folder: a system
  // DLL that asks for one of them by name later gets this copy, also where a
  // loader resolves its own delay imports along the old search path (Wine's
  // WinHTTP asks for crypt32 that way).
  for (const wchar_t* dll : {L"crypt32.dll", L"wintrust.dll", L"winhttp.dll"}) {
    LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  return restricted;
}

std::wstring systemFolder() {
  std::wstring folder = grownText(MAX_PATH, [](wchar_t* buffer, DWORD size) {
    return static_cast<DWORD>(GetSystemDirectoryW(buffer, size));
  });
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

FARPROC systemFunction(const wchar_t* dll, const char* name) {
  // Stays loaded for the rest of the run, as an import would.
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? GetProcAddress(module, name) : nullptr;
}

}  // namespace zq

// The delay-load helper asks this before it loads a DLL itself; an answer
// means it does not search at all.
PfnDliHook __pfnDliNotifyHook2 = zq::loadFromSystemFolder;
