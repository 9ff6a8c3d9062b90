/*
 * Joins and converts paths kept as UTF-8 text, and creates folders. Joining works on the text
 * alone; createFolders and keepToOwnerWrite touch the disk and, except on Windows, clear the write
 * bits for group and others. A failure to clear them is dropped, while a failure to create folders
 * reaches the caller through ec.
 */
#include "paths.h"

#include "settings.h"

namespace zq {

std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!c.empty()) return std::string(c);
  }
  return {};
}

std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string joined(base);
  // A slash also ends a base where pathSeparator is another character.
  if (joined.back() != pathSeparator && joined.back() != '/') joined += pathSeparator;
  joined += name;
  return joined;
}

std::string joinPath(std::string_view base, std::string_view a, std::string_view b) {
  return joinPath(joinPath(base, a), b);
}

std::filesystem::path fsPath(std::string_view utf8) {
  // Through char8_t, because Windows reads a path built from plain char in the system's code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

// The bits a umask of 002 would leave and 0755 or 0644 do not.
constexpr std::filesystem::perms othersWrite =
    std::filesystem::perms::group_write | std::filesystem::perms::others_write;

}  // namespace

void createFolders(const std::filesystem::path& folder, std::error_code& ec) {
  namespace fs = std::filesystem;
  ec.clear();
  if (folder.empty()) return;
  std::error_code probe;
  // A folder that already exists keeps its permissions.
  if (fs::is_directory(folder, probe)) return;
  // The first missing ancestor: everything from there on is new.
  fs::path first = folder;
  // With only /a present, /a/b/c ends at /a/b; after the creation below this could no longer be
  // told.
  while (first.has_parent_path() && first.parent_path() != first &&
         !fs::exists(first.parent_path(), probe)) {
    first = first.parent_path();
  }
  fs::create_directories(folder, ec);
  if (ec || onWindows) return;
  std::error_code ignored;
  for (fs::path p = folder;; p = p.parent_path()) {
    // Bits are only removed, so a stricter umask stays in force.
    fs::permissions(p, othersWrite, fs::perm_options::remove, ignored);
    if (p == first || !p.has_parent_path() || p.parent_path() == p) break;
  }
}

void keepToOwnerWrite(const std::filesystem::path& file) {
  if (onWindows) return;
  std::error_code ignored;
  std::filesystem::permissions(file, othersWrite, std::filesystem::perm_options::remove, ignored);
}

}  // namespace zq
