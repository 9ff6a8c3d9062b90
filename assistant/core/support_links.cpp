#include "support_links.h"

#include <map>

#include "patterns.h"
#include "seams.h"
#include "settings.h"
#include "support_api.h"

namespace zq {

namespace {

constexpr std::size_t codeLength = 8;

// Form-style query escaping: unreserved bytes stay, a blank becomes '+'.
std::string escapeQueryComponent(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// std::map orders std::string keys bytewise, which is the order the site expects.
std::string encodeQuery(const std::map<std::string, std::string>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escapeQueryComponent(key);
    out += '=';
    out += escapeQueryComponent(value);
  }
  return out;
}

}  // namespace

std::string ownName() {
  std::string path = desktop().executablePath();
  std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string pairingCodeFromName(std::string_view name) {
  const re2::StringPiece text(name.data(), name.size());
  re2::StringPiece match[2];
  std::size_t from = 0;
  while (codeNamePattern().Match(text, from, text.size(), re2::RE2::UNANCHORED, match, 2)) {
    std::string code(match[1].data(), match[1].size());
    // Ignoring case also lets Unicode look-alikes in (the Kelvin sign for K,
    // the long s for S); a code of those is none, so look further on.
    if (code.size() == codeLength) {
      for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return code;
    }
    from = static_cast<std::size_t>(match[0].data() - text.data()) + 1;
  }
  return {};
}

std::string supportURL(std::string_view id) {
  std::map<std::string, std::string> pairs{
      {std::string(supportapi::sourceKey), std::string(supportapi::sourceValue)}};
  if (!id.empty()) pairs.emplace(std::string(supportapi::idKey), std::string(id));
  std::string url(supportBase);
  url += supportapi::supportPath;
  url += '?';
  url += encodeQuery(pairs);
  url += supportapi::supportFragment;
  return url;
}

void openSupportPage(const std::string& url) {
  std::string prefix(supportBase);
  prefix += '/';
  if (url.size() >= prefix.size() && url.compare(0, prefix.size(), prefix) == 0) {
    desktop().openBrowser(url);
  }
}

}  // namespace zq
