#include "server_config.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "config_file.h"
#include "paths.h"
#include "rustdesk_facts.h"
#include "rustdesk_paths.h"
#include "seams.h"
#include "settings.h"

namespace zq {

namespace {

namespace fs = std::filesystem;

// Another program may hold the file open without sharing it for a moment
// (an editor, a virus scanner); after these tries the file is written in place.
constexpr int replaceTries = 5;
constexpr std::chrono::milliseconds replacePause{100};

// The white space that trimming removes: ASCII blanks and the Unicode
// White_Space characters, each as its UTF-8 bytes.
constexpr std::array<std::string_view, 18> wideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F"};
constexpr std::string_view ideographicSpace = "\xE3\x80\x80";

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character that text starts (or ends) with, 0 if none.
std::size_t leadingSpace(std::string_view text) {
  if (!text.empty() && asciiSpace(text.front())) return 1;
  for (std::string_view s : wideSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return text.starts_with(ideographicSpace) ? ideographicSpace.size() : 0;
}

std::size_t trailingSpace(std::string_view text) {
  if (!text.empty() && asciiSpace(text.back())) return 1;
  for (std::string_view s : wideSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return text.ends_with(ideographicSpace) ? ideographicSpace.size() : 0;
}

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

bool isBlank(std::string_view line) { return trimSpace(line).empty(); }

bool tomlBlank(char c) { return c == ' ' || c == '\t'; }

// "[options]" as TOML reads it: blanks inside the brackets, the name bare or
// quoted, and blanks and a comment after it.
bool isOptionsHeader(std::string_view trimmed) {
  if (!trimmed.starts_with('[') || trimmed.starts_with("[[")) return false;
  std::size_t close = trimmed.find(']');
  if (close == std::string_view::npos) return false;
  std::string_view name = trimmed.substr(1, close - 1);
  while (!name.empty() && tomlBlank(name.front())) name.remove_prefix(1);
  while (!name.empty() && tomlBlank(name.back())) name.remove_suffix(1);
  if (name != "options" && name != "\"options\"" && name != "'options'") return false;
  std::string_view rest = trimmed.substr(close + 1);
  while (!rest.empty() && tomlBlank(rest.front())) rest.remove_prefix(1);
  return rest.empty() || rest.front() == '#';
}

// RustDesk's reader takes a byte-order mark only as the file's first
// character; anywhere else it refuses the whole file. Marks before a line's
// first character (editors leave them when files are joined) are no part of
// it, so they go, and a header behind one counts.
std::string withoutLineMarks(std::string_view line) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  std::string kept;
  while (true) {
    if (line.starts_with(mark)) {
      line.remove_prefix(mark.size());
    } else if (std::size_t n = leadingSpace(line)) {
      kept += line.substr(0, n);
      line.remove_prefix(n);
    } else {
      break;
    }
  }
  kept += line;
  return kept;
}

// The key of an options line, or npos when it names none of the server keys.
std::size_t serverKeyIndex(std::string_view trimmed) {
  std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::string_view::npos;
  std::string_view name = trimSpace(trimmed.substr(0, eq));
  while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
  for (std::size_t i = 0; i < rustdesk::serverKeys.size(); ++i) {
    if (name == rustdesk::serverKeys[i]) return i;
  }
  return std::string_view::npos;
}

std::string_view settingValue(std::size_t keyIndex) {
  return keyIndex == 2 ? serverKey : serverHost;
}

std::string settingLine(std::size_t keyIndex) {
  std::string_view value = settingValue(keyIndex);
  std::string line(rustdesk::serverKeys[keyIndex]);
  line += " = ";
  line += tomlStr(value);
  return line;
}

// The lines of the text: LF ends a line, and every CR before it goes (a CR LF
// pair, and also a lone CR left at the end of a line: written back before an
// LF it would read as CR LF next time, and the next run would rewrite the file).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

class Merger {
 public:
  void add(std::string_view line) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed.starts_with('[')) {
      if (inOptions_) closeOptions();
      inOptions_ = isOptionsHeader(trimmed);
      out_.emplace_back(line);
      if (inOptions_) seenOptions_ = true;
      return;
    }
    if (inOptions_) {
      std::size_t key = serverKeyIndex(trimmed);
      if (key != std::string_view::npos) {
        // Replaced where it first stands; later copies are dropped.
        if (!written_[key]) out_.push_back(settingLine(key));
        written_[key] = true;
        return;
      }
      out_.emplace_back(line);
      return;
    }
    if (trimmed.starts_with(rustdesk::topLevelServerKey)) return;
    out_.emplace_back(line);
  }

  std::string finish() {
    if (inOptions_) closeOptions();
    if (!seenOptions_) {
      while (!out_.empty() && isBlank(out_.back())) out_.pop_back();
      out_.emplace_back();
      out_.emplace_back(rustdesk::optionsHeader);
      closeOptions();
    }
    std::string joined;
    for (std::size_t i = 0; i < out_.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += out_[i];
    }
    std::size_t first = joined.find_first_not_of('\n');
    if (first == std::string::npos) return "\n";
    std::size_t last = joined.find_last_not_of('\n');
    return joined.substr(first, last - first + 1) + '\n';
  }

 private:
  // Missing keys go right after the section's last non-blank line; the blank
  // lines that followed it come back after them, emptied.
  void closeOptions() {
    std::size_t blanks = 0;
    while (!out_.empty() && isBlank(out_.back())) {
      out_.pop_back();
      ++blanks;
    }
    for (std::size_t key = 0; key < rustdesk::serverKeys.size(); ++key) {
      if (!written_[key]) out_.push_back(settingLine(key));
      written_[key] = true;
    }
    out_.insert(out_.end(), blanks, std::string());
  }

  std::vector<std::string> out_;
  std::array<bool, rustdesk::serverKeys.size()> written_{};
  bool inOptions_ = false;
  bool seenOptions_ = false;
};

std::string reason(int err) {
  if (err == 0) return "onbekende fout";
  return std::error_code(err, std::generic_category()).message();
}

struct ReadResult {
  std::string text;
  Error error;
};

// A missing file reads as empty; a file that is there but cannot be read is
// an error, never empty, so that its settings are not overwritten.
ReadResult readExisting(const fs::path& path, const std::string& shown) {
  ConfigText read = readConfigText(utf8Path(path));
  if (read.missing) return {};
  if (read.error) return {{}, Error(shown + " lezen: " + read.error.message())};
  return {std::move(read.text), {}};
}

Error writeWhole(const fs::path& path, const std::string& text, std::ios::openmode mode) {
  errno = 0;
  std::ofstream out(path, mode);
  if (!out) return Error(utf8Path(path) + " schrijven: " + reason(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return Error(utf8Path(path) + " schrijven: " + reason(errno));
  return {};
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  // A copied read-only bit would stop the removal on Windows.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ignored);
  fs::remove(path, ignored);
}

fs::path freshTempPath(const fs::path& target) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::error_code ec;
  fs::path candidate;
  do {
    candidate = target;
    candidate += ".zq-" + std::to_string(random() % 100'000'000) + ".tmp";
  } while (fs::exists(candidate, ec));
  return candidate;
}

// Writes text to a temporary file beside target and puts it in target's place
// in one step, so that a failure never leaves a half-written configuration.
ConfigWrite replaceWhole(const fs::path& target, const std::string& text) {
  std::error_code ec;
  fs::file_status old = fs::status(target, ec);
  bool existed = fs::exists(old);

  if (existed && !onWindows) {
    // A rename would replace a file its owner made read-only; a plain write
    // would be refused, and so is this one. (Windows refuses such a rename.)
    errno = 0;
    std::ofstream probe(target, std::ios::binary | std::ios::app);
    if (!probe) return {true, Error(utf8Path(target) + " schrijven: " + reason(errno))};
  }

  fs::path temp = freshTempPath(target);
  if (writeWhole(temp, text, std::ios::binary | std::ios::trunc)) {
    // No new file may be made beside it (a folder closed to new files): the
    // file itself may still be writable, so write it in place.
    removeQuietly(temp);
    return {true, writeWhole(target, text, std::ios::binary | std::ios::trunc)};
  }
  if (existed) {
    fs::permissions(temp, old.permissions(), fs::perm_options::replace, ec);
  } else {
    // As a new file gets it: rw-r--r--, within what the umask allows.
    fs::permissions(temp,
                    fs::perms::group_write | fs::perms::others_write | fs::perms::owner_exec |
                        fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove, ec);
  }

  Error replaced;
  for (int attempt = 1; attempt <= replaceTries; ++attempt) {
    replaced = desktop().replaceFile(utf8Path(temp), utf8Path(target));
    if (!replaced) return {true, {}};
    if (attempt < replaceTries) clock().sleep(replacePause);
  }
  // Still refused: write in place, as the file's holder may still allow that.
  removeQuietly(temp);
  return {true, writeWhole(target, text, std::ios::binary | std::ios::trunc)};
}

}  // namespace

std::string tomlStr(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c != '\'') quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string mergeServerConfig(std::string_view text) {
  Merger merger;
  for (std::string_view line : splitLines(text)) merger.add(withoutLineMarks(line));
  return merger.finish();
}

namespace {

// RustDesk2.toml in configDir() (through a link, the file it names) and what it holds now.
struct ConfigPlan {
  fs::path target;
  std::string text;
  std::string merged;
  Error error;
};

ConfigPlan planServerConfig() {
  std::string shown = joinPath(configDir(), rustdesk::serverConfigFile);
  ConfigPlan plan;
  plan.target = fsPath(shown);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(plan.target, ec))) {
    fs::path resolved = fs::weakly_canonical(plan.target, ec);
    if (!ec) plan.target = resolved;
  }
  ReadResult read = readExisting(plan.target, shown);
  plan.error = read.error;
  plan.text = std::move(read.text);
  if (!plan.error) plan.merged = mergeServerConfig(plan.text);
  return plan;
}

}  // namespace

bool holdsServerSettings(std::string_view text) {
  // Read only, line by line as the merge reads them: in [options], the first
  // line of each server key counts. RustDesk finds its relay through the
  // rendezvous server when relay-server is missing, so that one may be.
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
  enum class Seen { missing, ours, other };
  std::array<Seen, rustdesk::serverKeys.size()> seen{};
  bool inOptions = false;
  for (std::string_view line : splitLines(text)) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed.starts_with('[')) {
      inOptions = trimmed == rustdesk::optionsHeader;
      continue;
    }
    std::size_t key = inOptions ? serverKeyIndex(trimmed) : std::string_view::npos;
    if (key == std::string_view::npos || seen[key] != Seen::missing) continue;
    std::string_view value = trimSpace(trimmed.substr(trimmed.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    seen[key] = value == settingValue(key) ? Seen::ours : Seen::other;
  }
  return seen[0] == Seen::ours && seen[2] == Seen::ours && seen[1] != Seen::other;
}

ConfigNeed serverConfigNeed() {
  ConfigPlan plan = planServerConfig();
  return {!plan.error && plan.merged != plan.text, plan.error};
}

ConfigWrite writeServerConfig() {
  ConfigPlan plan = planServerConfig();
  if (plan.error) return {false, plan.error};
  if (plan.merged == plan.text) return {false, {}};

  std::error_code ec;
  createFolders(plan.target.parent_path(), ec);
  if (ec) {
    return {false, Error(utf8Path(plan.target.parent_path()) + " aanmaken: " + ec.message())};
  }
  return replaceWhole(plan.target, plan.merged);
}

}  // namespace zq
