// Paths travel through the program as UTF-8 text.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zq {

// The first non-empty text, or empty when all are.
std::string firstNonEmpty(std::initializer_list<std::string_view> candidates);
// Joins with the platform's separator; an empty base gives a relative path.
std::string joinPath(std::string_view base, std::string_view name);
std::string joinPath(std::string_view base, std::string_view a, std::string_view b);

std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& path);

}  // namespace zq
