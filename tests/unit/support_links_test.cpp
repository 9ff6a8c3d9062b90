/*
 * Tests how a pairing code is read from the program's file name, how that name is cut from the
 * executable's path, and how support page addresses are built and opened. Several tests walk a
 * table of cases and print the input that failed. Those that involve the desktop set a path on
 * fakeDesktop or read the calls it recorded.
 */
#include "support_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "settings.h"
#include "support_api.h"

namespace zq {
namespace {

TEST(PairingCodeFromName, FindsTheFirstWellFormedCode) {
  struct Case {
    std::string name, code;
  };
  // A code is eight symbols and comes back in upper case. Nine in a row, as in ABCDEFGHJ, are not
  // cut down to eight: that candidate is dropped and the search goes on, which is how 23456789 is
  // found later in the same name. An underscore, a space or a non-ASCII letter ends a code without
  // spoiling it.
  const Case cases[] = {
      {"ZQ-Support-ABCDEFGH.exe", "ABCDEFGH"},
      {"ZQ Support 23456789 (1).exe", "23456789"},
      {"ZQ-Support-ABCDEFGH - Kopie.exe", "ABCDEFGH"},
      {"zq-support-abcdefgh.exe", "ABCDEFGH"},
      {"nieuw ZQ-Support-ABCDEFGH.exe", "ABCDEFGH"},
      {"ZQ-Support-ABCDEFGH", "ABCDEFGH"},
      {"ZQ-Support-ABCDEFGH_2.exe", "ABCDEFGH"},
      {"ZQ-Support-Windows.exe", ""},
      {"ZQ-Support-ABCDEFGHJ.exe", ""},
      {"ZQ-Support-ABCDEFG1.exe", ""},
      {"ZQ-Support-ABCDEFG0.exe", ""},
      {"ZQ-Support-ABCDEFGI.exe", ""},
      {"ZQ_Support_ABCDEFGH.exe", ""},
      {"RIReravir-ABCDEFGH.exe", ""},
      {"ZQ--Support-ABCDEFGH.exe", ""},
      {"ZQ-Support-ABCDEFGHJ ZQ-Support-23456789.exe", "23456789"},
      {"ZQ-Support-ABCDEFGH ZQ-Support-23456789.exe", "ABCDEFGH"},
      {"ZQ-Support-ABCDEFGH\xC3\xA9.exe", "ABCDEFGH"},  // é is no ASCII letter
      // The Kelvin sign folds to k, but a code holding it is none.
      {"ZQ-Support-ABCDEFG\xE2\x84\xAA.exe", ""},
      {"ZQ-Support-ABCDEFG\xE2\x84\xAA ZQ-Support-23456789.exe", "23456789"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairingCodeFromName(c.name), c.code) << c.name;
  }
}

using SupportLinksTest = testing::SeamsTest;

// The site makes codes from the alphabet the file-name pattern spells as a class:
// every printable ASCII symbol is in both or in neither.
TEST(PairingCodeFromName, AcceptsExactlyTheSharedAlphabet) {
  for (char c = '!'; c <= '~'; ++c) {
    // Seven symbols are fixed, so the eighth alone decides whether the name holds a code.
    const std::string name = std::string("ZQ-Support-ABCDEFG") + c + ".exe";
    const bool inAlphabet = supportapi::pairingCodeAlphabet.find(c) != std::string_view::npos;
    // Lower case is accepted through its capital, 32 places earlier in ASCII: 'a' (97) is looked
    // up as 'A' (65).
    const bool lowerOfOne =
        c >= 'a' && c <= 'z' && supportapi::pairingCodeAlphabet.find(char(c - 32)) != std::string_view::npos;
    EXPECT_EQ(!pairingCodeFromName(name).empty(), inAlphabet || lowerOfOne) << name;
  }
}

TEST_F(SupportLinksTest, OwnNameIsTheLastPathElement) {
  struct Case {
    std::string path, name;
  };
  const Case cases[] = {
      {"C:\\Users\\klant\\Downloads\\ZQ-Support-ABCDEFGH.exe", "ZQ-Support-ABCDEFGH.exe"},
      {"/home/klant/zq-support", "zq-support"},
      {"C:\\a/b\\ZQ Support 23456789 (1).exe", "ZQ Support 23456789 (1).exe"},
      {"zonder-map.exe", "zonder-map.exe"},
      {"", ""},
  };
  for (const Case& c : cases) {
    fakeDesktop.exePath = c.path;
    EXPECT_EQ(ownName(), c.name) << c.path;
  }
}

TEST(SupportURL, SortsKeysAndEscapesFormStyle) {
  const std::string base(supportBase);
  EXPECT_EQ(supportURL("123456789"),
            base + "/support?bron=assistent&rustdesk_id=123456789#meekijken");
  // An empty id drops the whole parameter instead of leaving rustdesk_id= without a value.
  EXPECT_EQ(supportURL(""), base + "/support?bron=assistent#meekijken");
  EXPECT_EQ(supportURL("a b&c=d/~\xC3\xA9"),
            base + "/support?bron=assistent&rustdesk_id=a+b%26c%3Dd%2F~%C3%A9#meekijken");
}

TEST_F(SupportLinksTest, OpensOnlyPagesUnderTheSupportSite) {
  const std::string base(supportBase);
  std::string upper = base;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Case {
    std::string url;
    bool opens;
  };
  // The slash after the host is what keeps lookalikes out: a bare prefix match would let base +
  // ".evil.example" through, and base + "@evil.example/" would turn the real host into a user
  // name. For the same reason base without a slash is refused. The upper-case address shows that
  // the comparison is case-sensitive.
  const Case cases[] = {
      {supportURL("123456789"), true},
      {supportURL(""), true},
      {base + "/", true},
      {base, false},
      {base + "evil.example/support", false},
      {base + ".evil.example/support", false},
      {base + "@evil.example/", false},
      {"https://elders.example/support", false},
      {"http" + base.substr(5) + "/support", false},
      {upper + "/support", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The fake keeps its calls across cases, so only those added after this count belong to the
    // current address.
    const std::size_t before = fakeDesktop.calls().size();
    openSupportPage(c.url);
    const std::vector<std::string> calls = fakeDesktop.calls();
    std::vector<std::string> added(calls.begin() + static_cast<std::ptrdiff_t>(before),
                                   calls.end());
    EXPECT_EQ(added,
              c.opens ? std::vector<std::string>{"browser " + c.url} : std::vector<std::string>{})
        << c.url;
  }
}

}  // namespace
}  // namespace zq
