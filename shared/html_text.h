// Text made safe inside HTML text and attribute values; the assistant's page
// and the support site both put outside text into HTML with it.
#pragma once

#include <string>
#include <string_view>

namespace zq {

inline std::string htmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zq
