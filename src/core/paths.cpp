/*
 * Picks, joins and converts paths held as UTF-8 text.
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
  // A trailing slash counts whatever the platform's separator is, so such a base gets no second
  // one.
  if (joined.back() != pathSeparator && joined.back() != '/') joined += pathSeparator;
  joined += name;
  return joined;
}

std::string joinPath(std::string_view base, std::string_view a, std::string_view b) {
  return joinPath(joinPath(base, a), b);
}

// Going through u8string makes the bytes count as UTF-8; a plain string would be read in the code
// page on Windows.
std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace zq
