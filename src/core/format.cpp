/*
 * Fills a printf-like template with ready-made texts, taken in order; s, d and v behave alike.
 */
#include "format.h"

namespace zq {

std::string formatWith(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'd' || verb == 'v') {
      // With too few arguments the verb vanishes; surplus ones are ignored.
      if (next < args.size()) out += args[next++];
    } else {
      out += '%';
      out += verb;
    }
  }
  return out;
}

}  // namespace zq
