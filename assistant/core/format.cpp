/*
 * Builds message text and makes outside text fit for a log line. Formatting is one pass from left
 * to right that takes the already converted arguments in order. Escaping first repairs the text
 * through the UTF-8 check, so that its own pass meets only whole characters. Nothing is kept
 * between calls.
 */
#include "format.h"

namespace zq {

std::string formatWith(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A % at the very end has no verb after it and is copied as text.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'd' || verb == 'v') {
      // A verb with no argument left inserts nothing, and surplus arguments are ignored.
      if (next < args.size()) out += args[next++];
    } else {
      // An unknown verb stays readable and uses up no argument: %x comes out as %x.
      out += '%';
      out += verb;
    }
  }
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool isHTTPS(std::string_view url) { return startsWithNoCase(url, "https://"); }

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 character at the start of text, 0 if none.
std::size_t characterLength(std::string_view text) {
  // The text must not be empty, because byte 0 is read before any length check.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // Narrowing the second byte rejects overlong forms: E0 80 80 fails, while E0 A0 80 (U+0800)
    // passes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = characterLength(text);
    if (n == 0) {
      out += replacement;
      // Skipping a single byte lets reading resume at the next good character: E2 82 41 gives two
      // replacements and then "A".
      n = 1;
    } else {
      out.append(text.data(), n);
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string escapeControls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::string valid = validUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      out += "\\u00";
      out += hex[next >> 4];
      out += hex[next & 0xF];
      ++i;
    } else if (c == 0xE2 && next == 0x80 && i + 2 < valid.size() &&
               (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string logExcerpt(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // The text is longer than maxBytes here, so text[cut] is in range.
  std::size_t cut = maxBytes;
  // Back to the start of a character, so that the line stays UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The ellipsis adds three bytes on top of maxBytes.
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

}  // namespace zq
