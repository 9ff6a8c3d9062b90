/*
 * Takes the finished page from pageHTML apart and compares it with the stored web files. The
 * helpers decode the embedded data: URIs and recompute the hashes that a Content-Security-Policy
 * names, so the tests check the page much as a browser would read it. Together they require that
 * logos and fonts are carried inside the page, that the policy matches the one style and one
 * script, and that the start and end of the stored page are kept.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "page.h"
#include "settings.h"
#include "web_files.h"

namespace zq {
namespace {

// Base64 text is longer than what it decodes to, so the buffer is large enough and is cut to the
// real length afterwards. With no end pointer given, libsodium fails on any character left over;
// the marker text then makes the comparison fail.
std::string decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "(not Base64)";
  }
  out.resize(length);
  return out;
}

// Every data: URI that follows `prefix`, decoded.
std::vector<std::string> embedded(const std::string& page, const std::string& prefix) {
  std::vector<std::string> found;
  for (std::size_t at = page.find(prefix); at != std::string::npos;
       at = page.find(prefix, at + 1)) {
    std::size_t start = at + prefix.size();
    // A quote ends a src attribute and a parenthesis ends a url(); neither occurs in Base64.
    std::size_t end = page.find_first_of("\")", start);
    found.push_back(decodeBase64(page.substr(start, end - start)));
  }
  return found;
}

std::string sha256Source(const std::string& text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  std::string b64(sodium_base64_encoded_len(digest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL: 32 digest bytes give 44 characters plus 1, and the
  // NUL must not end up in the source text.
  b64.resize(b64.size() - 1);
  return "'sha256-" + b64 + "'";
}

std::string between(const std::string& page, const std::string& open, const std::string& close) {
  std::size_t start = page.find(open) + open.size();
  return page.substr(start, page.find(close, start) - start);
}

TEST(PageTest, LogosAndFontsAreInlinedByteForByte) {
  std::string page = pageHTML();
  EXPECT_EQ(page.find(R"(src="/logo.svg")"), std::string::npos);
  EXPECT_EQ(page.find(R"(src="/logo-white.svg")"), std::string::npos);
  EXPECT_EQ(page.find("/fonts/"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);

  const std::string svg = R"(src="data:image/svg+xml;base64,)";
  EXPECT_EQ(embedded(page, svg),
            (std::vector<std::string>{std::string(web::file("logo.svg")),
                                      std::string(web::file("logo-white.svg"))}));
  EXPECT_EQ(embedded(page, "url(data:font/woff2;base64,"),
            (std::vector<std::string>{std::string(web::file("overpass-latin-800.woff2")),
                                      std::string(web::file("poppins-latin-300.woff2")),
                                      std::string(web::file("poppins-latin-500.woff2"))}));
  for (const char* font :
       {"overpass-latin-800.woff2", "poppins-latin-300.woff2", "poppins-latin-500.woff2"}) {
    EXPECT_EQ(web::file(font).substr(0, 4), "wOF2") << font;
  }
  EXPECT_NE(page.find("Verder op " + std::string(supportHost) + "</a>"), std::string::npos);
}

TEST(PageTest, OnlyThePagesOwnStyleAndScriptMayRun) {
  std::string page = pageHTML();
  std::string policy = between(page, "http-equiv=\"Content-Security-Policy\" content=\"", "\"");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  // The hash covers the exact text between the tags, white space included; a change made to the
  // script after hashing would make the browser refuse it.
  EXPECT_NE(policy.find("script-src " + sha256Source(between(page, "<script>", "</script>"))),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src " + sha256Source(between(page, "<style>", "</style>"))),
            std::string::npos)
      << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  // One style and one script element: the hashes cover everything there is.
  EXPECT_EQ(page.find("<style", page.find("<style>") + 1), std::string::npos);
  EXPECT_EQ(page.find("<script", page.find("<script>") + 1), std::string::npos);
}

TEST(PageTest, EverythingElseIsTheStoredPage) {
  std::string page = pageHTML();
  std::string stored(web::file("index.html"));
  ASSERT_FALSE(stored.empty());
  // The text outside the replaced places is unchanged: same start, same end.
  EXPECT_EQ(page.substr(0, 100), stored.substr(0, 100));
  // Counted from each text's own end, because inlining changes the length. Both texts need at
  // least 2000 characters, or substr throws.
  EXPECT_EQ(page.substr(page.size() - 2000), stored.substr(stored.size() - 2000));
}

}  // namespace
}  // namespace zq
