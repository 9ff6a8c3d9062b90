// The Linux desktop: folders, RustDesk's process, browser, clipboard, message box.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "paths.h"
#include "platform.h"

namespace zq {

namespace {

// An unset variable reads as empty, so firstNonEmpty passes over both alike.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Without HOME the result is empty, not a path at the file system's root.
std::string homeJoin(const char* rest) {
  std::string home = env("HOME");
  return home.empty() ? std::string() : home + rest;
}

std::string trim(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  // For " ab\n" begin is 1 and the last match 2, so 2 - 1 + 1 takes two characters.
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

class LinuxDesktop final : public Desktop {
 public:
  std::string localDataDir() override {
    return firstNonEmpty({env("XDG_DATA_HOME"), homeJoin("/.local/share")});
  }
  std::string tempDir() override {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::string() : utf8Path(dir);
  }
  // With neither variable set this is the relative path rustdesk, because joinPath drops an empty
  // base.
  std::string rustDeskConfigDir() override {
    return joinPath(firstNonEmpty({env("XDG_CONFIG_HOME"), homeJoin("/.config")}), "rustdesk");
  }
  // The link leads to the running binary, however the program was called.
  std::string executablePath() override {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : utf8Path(self);
  }

  bool rustDeskRunning() override { return false; }
  void stopRustDesk() override {}
  Error launchRustDesk(const std::string&) override { return Error("not yet"); }
  void openBrowser(const std::string&) override {}
  void showError(const std::string&) override {}
  void copyToClipboard(const std::string&) override {}

  // A file that cannot be opened yields no characters, so the result is then empty.
  std::string machineID() override {
    std::ifstream file("/etc/machine-id");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return trim(text);
  }

  // rename puts the new file in place of an existing one in a single step; it fails across file
  // systems.
  Error replaceFile(const std::string& from, const std::string& to) override {
    std::error_code ec;
    std::filesystem::rename(fsPath(from), fsPath(to), ec);
    return ec ? Error(ec.message()) : Error();
  }
  Error verifyDownloadedProgram(const std::string&) override { return {}; }
};

}  // namespace

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<LinuxDesktop>(); }

}  // namespace zq
