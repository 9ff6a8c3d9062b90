/*
 * Converts text through the API's two-step pattern: one call measures, a second fills a string of
 * exactly that size. The error texts build on this, since systemErrorText gets UTF-16 from
 * messageText and hands it through utf8. grownText covers calls whose size isn't known beforehand
 * by retrying with a larger buffer. Failures come back as empty strings, not exceptions.
 */
#include "text_windows.h"

#include <algorithm>
#include <climits>

#include "handles_windows.h"

namespace zq {

std::wstring wide(std::string_view utf8) {
  // The API takes an int length and fails on 0, so both cases end here.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  int size = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  // The length was passed explicitly, so n counts no terminating null.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string utf8(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  int size = static_cast<int>(utf16.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring messageText(DWORD code, HMODULE module) {
  // No arguments are passed, so placeholders such as %1 must stay unexpanded.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address here; LocalFree must release
  // it.
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::unique_ptr<wchar_t, ReleaseWith<LocalFree>> owned(buffer);
  std::wstring text = n != 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  // The customer reads it inside a sentence of our own.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return text;
}

std::string systemErrorText(DWORD code) {
  std::wstring text = messageText(code);
  if (text.empty()) return "Windows-fout " + std::to_string(code);
  return utf8(text);
}

std::wstring grownText(std::size_t firstSize, const std::function<DWORD(wchar_t*, DWORD)>& fill,
                       DWORD* error) {
  // Past what any path or variable may hold (32767 characters) nothing fits.
  constexpr std::size_t largest = 65536;
  std::wstring text(firstSize, L'\0');
  while (text.size() <= largest) {
    DWORD n = fill(text.data(), static_cast<DWORD>(text.size()));
    if (n == 0) {
      // Read at once, before another API call can overwrite it.
      if (error) *error = GetLastError();
      return {};
    }
    if (n < text.size()) {
      text.resize(n);
      return text;
    }
    // From 260, an answer of 260 gives 520, while 600 gives 601.
    text.resize(std::max<std::size_t>(n + 1, text.size() * 2));
  }
  if (error) *error = ERROR_INSUFFICIENT_BUFFER;
  return {};
}

}  // namespace zq
