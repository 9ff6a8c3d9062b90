// Texts cross into Windows as UTF-16 and come back as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zq {

std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);

}  // namespace zq
