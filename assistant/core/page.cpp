// Composes the status page from the files built into the program. The page
// holds {{look}} where the style sheet it shares with the support site goes
// (look.css, whose fonts are addresses relative to it: url(….woff2)), refers
// to its logos by addresses (src="/logo.svg") and holds {{supportHost}} where
// the support site's host shows; composing puts the style sheet, data: URIs
// and the host text in their place, so the shown page needs no address and
// no network. Its Content-Security-Policy
// then gets the hashes of its one style and one script element, so that
// nothing but these runs in it.
#include "page.h"

#include <sodium.h>

#include <array>
#include <string_view>
#include <vector>

#include "settings.h"
#include "html_text.h"
#include "web_files.h"

namespace zq {

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string dataURI(std::string_view type, std::string_view file) {
  return "data:" + std::string(type) + ";base64," + base64(web::file(file));
}

struct Replacement {
  std::string_view from;
  std::string to;
};

// Replaces every occurrence of each `from` in one pass from left to right;
// text that a replacement put in is never looked at again.
std::string replaceAll(std::string_view text, const std::vector<Replacement>& replacements) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Replacement* hit = nullptr;
    for (const Replacement& r : replacements) {
      if (text.compare(i, r.from.size(), r.from) == 0) {
        hit = &r;
        break;
      }
    }
    if (hit) {
      out += hit->to;
      i += hit->from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// 'sha256-…' source of the text between the first open tag and its close tag.
std::string elementHash(std::string_view page, std::string_view open, std::string_view close) {
  std::size_t start = page.find(open);
  if (start == std::string_view::npos) return "sha256-";
  start += open.size();
  std::size_t end = page.find(close, start);
  if (end == std::string_view::npos) end = page.size();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(page.data() + start),
                     end - start);
  return "sha256-" +
         base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::string pageHTML() {
  // The shared style sheet first: its fonts are among the addresses below.
  const std::string whole =
      replaceAll(web::file("index.html"), {{"{{look}}", std::string(web::file("look.css"))}});
  std::string page = replaceAll(
      whole,
      {
          {R"(src="/logo.svg")", R"(src=")" + dataURI("image/svg+xml", "logo.svg") + '"'},
          {R"(src="/logo-white.svg")",
           R"(src=")" + dataURI("image/svg+xml", "logo-white.svg") + '"'},
          {"url(overpass-latin-800.woff2)",
           "url(" + dataURI("font/woff2", "overpass-latin-800.woff2") + ")"},
          {"url(poppins-latin-300.woff2)",
           "url(" + dataURI("font/woff2", "poppins-latin-300.woff2") + ")"},
          {"url(poppins-latin-500.woff2)",
           "url(" + dataURI("font/woff2", "poppins-latin-500.woff2") + ")"},
          {"{{supportHost}}", htmlText(supportHost)},
      });
  // The hashes cover the elements as composed, fonts included.
  return replaceAll(page, {
                              {"{{styleHash}}", elementHash(page, "<style>", "</style>")},
                              {"{{scriptHash}}", elementHash(page, "<script>", "</script>")},
                          });
}

}  // namespace zq
