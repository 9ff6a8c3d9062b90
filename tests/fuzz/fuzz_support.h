// What the fuzz targets share: a desktop whose folders lie in a private temp
// folder, the real clock, and white space as the config writer trims it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "seams.h"

namespace zq::fuzz {

// Stops the run with a message; libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

// Only the folder paths, machineID and replaceFile give real answers. The other calls do nothing,
// report nothing found or return an Error, so a fuzz run starts no program and opens no window.
class FuzzDesktop final : public Desktop {
 public:
  // The random number keeps fuzz processes running side by side out of each other's folder. Only
  // root is made; the local, temp and config folders below it are not.
  FuzzDesktop() {
    std::random_device seed;
    root = std::filesystem::temp_directory_path() / ("zq-fuzz-" + std::to_string(seed()));
    std::filesystem::create_directories(root);
  }
  // The error_code form keeps a failed removal from throwing out of a destructor. After fail()
  // this does not run, since abort skips the destructors of statics, and the folder stays behind.
  ~FuzzDesktop() override {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::string localDataDir() override { return (root / "local").string(); }
  std::string tempDir() override { return (root / "temp").string(); }
  std::string rustDeskConfigDir() override { return (root / "config").string(); }
  std::string executablePath() override { return {}; }
  bool rustDeskRunning() override { return false; }
  void stopRustDesk() override {}
  InstalledRustDesk installedRustDesk() override { return {}; }
  int endOwnRustDesk(const std::string&) override { return 0; }
  OpenedHeldProgram holdProgram(const std::string&) override {
    return {nullptr, Error("no programs here")};
  }
  // An empty Error means success, so callers go on as if the program had started.
  Error launchRustDesk(HeldProgram&) override { return {}; }
  void openBrowser(const std::string&) override {}
  void showError(const std::string&) override {}
  void showInfo(const std::string&) override {}
  void copyToClipboard(const std::string&) override {}
  std::string machineID() override { return machine; }
  // Replaces an existing target, as rename does. Failure comes back as an Error rather than an
  // exception.
  Error replaceFile(const std::string& from, const std::string& to) override {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec ? Error(ec.message()) : Error();
  }
  OpenedProgramFile createProgramFile(const std::string&) override {
    return {nullptr, Error("no downloads here")};
  }

  std::filesystem::path root;
  // Empty until a fuzz target sets it.
  std::string machine;
};

inline FuzzDesktop& installServices() {
  // Static because services() keeps plain pointers to both objects. They are made on the first
  // call, and later calls return the same desktop with its files still in place.
  static FuzzDesktop desktop;
  static SystemClock clock;
  services().desktop = &desktop;
  services().clock = &clock;
  return desktop;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parent folder must exist already, and a failed write is not reported.
inline void writeAll(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Gives one part more than there are separators: "a\n" becomes "a" and "", and an empty text
// becomes one empty part.
inline std::vector<std::string> splitAt(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// One code point of valid UTF-8 at the start of text: its value and length,
// or length 0 when the bytes are not valid UTF-8.
inline std::pair<char32_t, std::size_t> decodeFirst(std::string_view text) {
  if (text.empty()) return {0, 0};
  // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and spoil
  // the comparisons and shifts.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || text.size() < n) return {0, 0};
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) >> 6) != 0x2) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The smallest value that needs each length. C0 A0 decodes to 0x20 in two bytes, below 0x80, so
  // it is refused and cannot pass for a space.
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// U+FEFF is not in the set, so trimming stops at a byte-order mark.
inline bool unicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

inline std::string_view trimUnicode(std::string_view text) {
  while (true) {
    auto [cp, n] = decodeFirst(text);
    if (n == 0 || !unicodeSpace(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last code point starts at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    // For "a" followed by C2 A0, start goes from A0 back to C2; the pair decodes to U+00A0 and
    // both bytes are cut.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) >> 6) == 0x2) {
      --start;
    }
    auto [cp, n] = decodeFirst(text.substr(start));
    // The code point must reach the end of the text. In a space followed by a stray 80, the space
    // decodes with length 1 while two bytes remain, so trimming stops and both stay.
    if (n != text.size() - start) n = 0;
    if (n == 0 || !unicodeSpace(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace zq::fuzz
