// The machine GUID, the key that RustDesk seals its ID with.
#include "desktop_windows.h"
#include "handles_windows.h"
#include "text_windows.h"

namespace zq {

namespace {

std::wstring trimmed(std::wstring text) {
  const wchar_t* space = L" \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::wstring::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

}  // namespace

std::string readRegistryText(HKEY root, const wchar_t* subKey, const wchar_t* valueName,
                             REGSAM view) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return {};
  RegistryKey key(opened);
  // The value may grow between asking its size and reading it.
  std::wstring text;
  DWORD type = 0;
  DWORD bytes = 0;
  LONG status = RegQueryValueExW(key.get(), valueName, nullptr, &type, nullptr, &bytes);
  for (int attempt = 0; attempt < 4 && status == ERROR_SUCCESS; ++attempt) {
    if (type != REG_SZ) return {};
    text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD room = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegQueryValueExW(key.get(), valueName, nullptr, &type,
                              reinterpret_cast<BYTE*>(text.data()), &room);
    if (status == ERROR_MORE_DATA) {
      bytes = room;
      status = ERROR_SUCCESS;
      continue;
    }
    if (status != ERROR_SUCCESS || type != REG_SZ) return {};
    // Stored with or without its terminator; either way it ends at the first NUL.
    text.resize(room / sizeof(wchar_t));
    std::size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return utf8(trimmed(text));
  }
  return {};
}

std::string machineID() {
  // The 64-bit view also from a 32-bit process: 257 = KEY_QUERY_VALUE | KEY_WOW64_64KEY.
  return readRegistryText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                          KEY_WOW64_64KEY);
}

}  // namespace zq
