#include "config_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "paths.h"

namespace zq {

namespace fs = std::filesystem;

namespace {

std::string reason(int err) {
  if (err == 0) return "onbekende fout";
  return std::error_code(err, std::generic_category()).message();
}

constexpr const char* tooLarge = "groter dan 4 MB";

// Why the file is not one to read, or nothing. The type is looked at first:
// opening a pipe waits for a writer.
Error refusal(const fs::path& file, bool& missing) {
  std::error_code ec;
  fs::file_status st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) {
    missing = true;
    return Error(reason(ENOENT));
  }
  if (ec) return Error(ec.message());
  if (st.type() == fs::file_type::directory) return Error("het is een map");
  if (st.type() != fs::file_type::regular) return Error("geen gewoon bestand");
  std::uintmax_t size = fs::file_size(file, ec);
  if (!ec && size > maxConfigBytes) return Error(tooLarge);
  return {};
}

// The size was read before the open; a file that grew since stops here.
Error readWhole(const fs::path& file, std::string& text) {
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(reason(errno));
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxConfigBytes) return Error(tooLarge);
  }
  if (in.bad()) return Error(reason(errno));
  return {};
}

}  // namespace

ConfigText readConfigText(const std::string& path) {
  ConfigText out;
  const fs::path file = fsPath(path);
  out.error = refusal(file, out.missing);
  if (!out.error) out.error = readWhole(file, out.text);
  if (out.error) out.text.clear();
  return out;
}

}  // namespace zq
