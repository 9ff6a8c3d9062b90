// Text between the program and the Windows API: UTF-8 (the program's text) to
// and from UTF-16 (the API's), the system's texts for error codes, and texts
// the system writes into a buffer of the caller's.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace zq {

// Invalid input becomes U+FFFD rather than failing.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view utf16);

// The message for code from module's message table (null: the system's),
// without line end or full stop; empty when there is none.
std::wstring messageText(DWORD code, HMODULE module = nullptr);
// The system's text for an error code, or "Windows-fout <code>" without one.
std::string systemErrorText(DWORD code);

// What a function that writes into the caller's buffer wrote, with the buffer
// grown until it fits. fill gets the buffer and its size in characters and
// answers as such functions do: 0 for a failure, the length when the text
// fitted, otherwise a number not below the size (the size it needs, or the
// size itself from a function that only cuts). Empty on a failure, with the
// error in *error when asked.
std::wstring grownText(std::size_t firstSize, const std::function<DWORD(wchar_t*, DWORD)>& fill,
                       DWORD* error = nullptr);

}  // namespace zq
