// printf-style messages with the three verbs the program uses: %s inserts a
// text unchanged, %d a whole number, %v a value in its natural form.
#pragma once

#include <string>
#include <string_view>
#include <concepts>
#include <vector>

#include "error.h"

namespace zq {

inline std::string formatArg(const std::string& text) { return text; }
inline std::string formatArg(std::string_view text) { return std::string(text); }
inline std::string formatArg(const char* text) { return text; }
inline std::string formatArg(bool value) { return value ? "true" : "false"; }
inline std::string formatArg(const Error& error) { return error.message(); }
// bool has its own overload above, which wins over this template.
template <std::integral T>
std::string formatArg(T value) {
  return std::to_string(value);
}

std::string formatWith(std::string_view format, const std::vector<std::string>& args);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD
// (overlong forms, surrogates and code points past U+10FFFF included).
std::string validUTF8(std::string_view text);

// The text made safe for one log line: invalid UTF-8 replaced as validUTF8
// does, and control characters, U+2028 and U+2029 written as escapes ("\n",
// "\x1b", "\u2028"), so that outside text can never start a line of its own.
std::string escapeControls(std::string_view text);

// A text a server chose, short enough for one log line: cut to at most
// maxBytes on a character boundary, with "…" when something was cut.
std::string logExcerpt(std::string_view text, std::size_t maxBytes = 80);

// Whether text begins with prefix, ASCII letters compared without case: for
// schemes and header names, which are ASCII whatever the locale says.
bool startsWithNoCase(std::string_view text, std::string_view prefix);
// Whether url begins with "https://" in any case.
bool isHTTPS(std::string_view url);

template <class... Args>
std::string formatMessage(std::string_view format, const Args&... args) {
  return formatWith(format, {formatArg(args)...});
}

}  // namespace zq
