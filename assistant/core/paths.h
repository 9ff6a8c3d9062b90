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

// Creates the folder and its missing parents as rwxr-xr-x (within the umask),
// whatever the umask would allow besides.
void createFolders(const std::filesystem::path& folder, std::error_code& ec);

// A file just created by the program gets rw-r--r-- (within the umask).
void keepToOwnerWrite(const std::filesystem::path& file);

}  // namespace zq
