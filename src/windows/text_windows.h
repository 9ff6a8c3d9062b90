// UTF-8 (the program's text) to and from UTF-16 (the Windows API's text).
#pragma once

#include <string>
#include <string_view>

namespace zq {

// Invalid input becomes U+FFFD rather than failing.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view utf16);

}  // namespace zq
