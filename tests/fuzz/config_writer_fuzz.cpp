// The RustDesk2.toml merge on any text. Besides not crashing it must:
// - give a text that a second merge leaves exactly as it is;
// - end with one LF and not start with one;
// - keep every line it has no reason to drop, in order, and add nothing but
//   the three setting lines, each once, in the first [options] section;
// - start no line with a byte-order mark (RustDesk's reader refuses one
//   anywhere but at the file's start): marks before a line's first
//   character go, the rest of the line stays.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "rustdesk_facts.h"
#include "server_config.h"
#include "settings.h"

namespace {

using namespace zq;
using fuzz::fail;
using fuzz::trimUnicode;

constexpr std::string_view mark = "\xEF\xBB\xBF";

// The options header as TOML reads it, comment and all.
bool isOptionsHeader(std::string_view trimmed) {
  static const std::regex header(
      R"(\[[ \t]*(options|"options"|'options')[ \t]*\][ \t]*(#[\s\S]*)?)");
  return std::regex_match(trimmed.begin(), trimmed.end(), header);
}

// The line without the marks among its leading white space.
std::string unmarked(std::string_view line) {
  std::string out;
  while (true) {
    if (line.starts_with(mark)) {
      line.remove_prefix(mark.size());
      continue;
    }
    auto [cp, n] = fuzz::decodeFirst(line);
    if (n == 0 || !fuzz::unicodeSpace(cp)) break;
    out += line.substr(0, n);
    line.remove_prefix(n);
  }
  out += line;
  return out;
}

std::vector<std::string> settingLines() {
  return {"custom-rendezvous-server = " + tomlStr(serverHost),
          "relay-server = " + tomlStr(serverHost), "key = " + tomlStr(serverKey)};
}

bool isServerKeyLine(std::string_view trimmed) {
  std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = trimUnicode(trimmed.substr(0, eq));
  std::size_t first = name.find_first_not_of("'\"");
  if (first == std::string_view::npos) return false;
  name = name.substr(first, name.find_last_not_of("'\"") - first + 1);
  for (std::string_view key : rustdesk::serverKeys) {
    if (name == key) return true;
  }
  return false;
}

// Lines as the file holds them: LF ends a line, CRs before it do not count.
std::vector<std::string> fileLines(std::string_view text) {
  std::vector<std::string> lines = fuzz::splitAt(text, '\n');
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

// The non-blank input lines that must come through, and an options header
// at the end when the input has none.
std::vector<std::string> keptLines(std::string_view input) {
  std::vector<std::string> kept;
  bool inOptions = false, seenOptions = false;
  for (const std::string& marked : fileLines(input)) {
    const std::string line = unmarked(marked);
    std::string_view t = trimUnicode(line);
    if (t.starts_with('[')) {
      inOptions = isOptionsHeader(t);
      seenOptions = seenOptions || inOptions;
    } else if (inOptions ? isServerKeyLine(t) : t.starts_with("rendezvous_server")) {
      continue;
    }
    if (!t.empty()) kept.push_back(line);
  }
  if (!seenOptions) kept.emplace_back("[options]");
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = mergeServerConfig(input);

  if (mergeServerConfig(out) != out) fail("a second merge changed the text");
  if (out.empty() || out.back() != '\n' || out.front() == '\n' ||
      (out.size() > 1 && out[out.size() - 2] == '\n')) {
    fail("the text must end with exactly one LF and not begin with one");
  }

  // Take the three setting lines out of the first options section; what is
  // left must be exactly the kept input lines (blank lines aside).
  const std::vector<std::string> settings = settingLines();
  std::vector<int> seen(settings.size(), 0);
  std::vector<std::string> rest;
  int section = 0;  // 0 before the first [options], 1 inside it, 2 after it
  std::vector<std::string> lines = fileLines(out);
  lines.pop_back();  // the empty text after the final LF
  for (const std::string& line : lines) {
    std::string_view t = trimUnicode(line);
    if (t.starts_with('[')) {
      if (section == 1) section = 2;
      if (section == 0 && isOptionsHeader(t)) section = 1;
    } else if (section == 1) {
      bool setting = false;
      for (std::size_t i = 0; i < settings.size(); ++i) {
        if (line == settings[i]) {
          ++seen[i];
          setting = true;
        }
      }
      if (setting) continue;
      if (isServerKeyLine(t)) fail("a server key line other than the setting line survived");
    }
    if (!t.empty()) rest.push_back(line);
  }
  if (section == 0) fail("no [options] section in the result");
  for (int count : seen) {
    if (count != 1) fail("a setting line is missing or doubled in the options section");
  }
  for (const std::string& line : lines) {
    if (unmarked(line) != line) fail("a line starts with a byte-order mark");
  }
  if (rest != keptLines(input)) fail("input lines were lost, changed, reordered or added");
  return 0;
}
