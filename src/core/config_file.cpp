/*
 * Loads one whole configuration file as text and refuses whatever is not a regular file of
 * acceptable size. The type is checked, then the size, then the file is opened and read in pieces
 * under the same cap. Each failure fills the error and leaves the text empty.
 */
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

}  // namespace

ConfigText readConfigText(const std::string& path) {
  ConfigText out;
  const fs::path file = fsPath(path);
  std::error_code ec;
  // The type is looked at first: opening a pipe waits for a writer.
  fs::file_status st = fs::status(file, ec);
  // Tested before ec, which a missing file may set as well; only this outcome sets missing.
  if (st.type() == fs::file_type::not_found) {
    out.missing = true;
    out.error = Error(reason(ENOENT));
    return out;
  }
  if (ec) {
    out.error = Error(ec.message());
    return out;
  }
  if (st.type() == fs::file_type::directory) {
    out.error = Error("het is een map");
    return out;
  }
  if (st.type() != fs::file_type::regular) {
    out.error = Error("geen gewoon bestand");
    return out;
  }
  std::uintmax_t size = fs::file_size(file, ec);
  if (!ec && size > maxConfigBytes) {
    out.error = Error("groter dan 4 MB");
    return out;
  }
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    out.error = Error(reason(errno));
    return out;
  }
  // The size was read before the open; a file that grew since stops here.
  char buffer[16384];
  // The last piece usually falls short and fails the read, so gcount decides: 20000 bytes arrive
  // as 16384 and then 3616.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (out.text.size() > maxConfigBytes) {
      out.text.clear();
      out.error = Error("groter dan 4 MB");
      return out;
    }
  }
  if (in.bad()) {
    out.text.clear();
    out.error = Error(reason(errno));
  }
  return out;
}

}  // namespace zq
