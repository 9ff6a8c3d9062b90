/*
 * Tests the site from request to response without a network: a case fills in an HttpIn, hands it
 * to Site::handle and checks the status, headers and body that come back. Behind the site are the
 * fixture's real requests and store and three rate limiters on the fake clock, so the Retry-After
 * values are exact. The last cases test the helpers for showing an ID, finding the client's
 * address and decoding form text.
 */
#include "site.h"

#include <gtest/gtest.h>

#include "desk_fixture.h"
#include "pages.h"

namespace zq::desk::testing {
namespace {

class SiteTest : public DeskTest {
 protected:
  // Builds a JSON call to the API. The address is what the limiters count by, so a case passes
  // another one to play a second client.
  HttpIn post(std::string path, std::string body, std::string address = "198.51.100.7") {
    HttpIn in;
    in.method = "POST";
    in.target = std::move(path);
    in.body = std::move(body);
    in.address = std::move(address);
    in.contentType = "application/json";
    return in;
  }
  std::string header(const HttpOut& out, std::string_view name) {
    for (const auto& [n, v] : out.headers) {
      if (n == name) return v;
    }
    // A missing header reads as empty, so a comparison with an expected value fails instead of
    // crashing.
    return {};
  }

  Log log;
  // Uses log, so it has to be declared after it.
  Downloads downloads{log};
  // Refills at two a second, with up to 120 at once. The next two allow 5 an hour, one per 720 s,
  // and 2 an hour, one per 1800 s.
  RateLimiter apiCalls{clock, 120, 60};
  RateLimiter unknownCodes{clock, 5, 3600};
  RateLimiter supportRequests{clock, 2, 3600};
  std::unique_ptr<Site> site;

  void SetUp() override {
    DeskTest::SetUp();
    // The site can be made only here, since requests and store do not exist until the base SetUp
    // has run.
    site = std::make_unique<Site>(*requests, downloads, *store, SiteLimits{apiCalls, unknownCodes, supportRequests});
  }
};

// Guessing: after a few unknown codes an address gets 429 for every code,
// so a hit looks no different from a miss.
TEST_F(SiteTest, GuessingIsBoundedPerAddress) {
  const std::string code = openOne();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(site->handle(post("/api/v1/remote-pairing/status", R"({"pairing_code":"ZZZZZZZZ"})")).status, 404);
  }
  // The code is a real one, yet the answer is 429: the limit on unknown codes is checked before
  // the site gives away whether this one exists.
  HttpOut refused = site->handle(post("/api/v1/remote-pairing/status", R"({"pairing_code":")" + code + "\"}"));
  EXPECT_EQ(refused.status, 429);
  // Five misses an hour come back one per 3600 / 5 = 720 s, and the clock has not moved since the
  // bucket ran empty.
  EXPECT_EQ(header(refused, "Retry-After"), "720");
  HttpOut other = site->handle(post("/api/v1/remote-pairing/status", R"({"pairing_code":")" + code + "\"}",
                                    "198.51.100.8"));
  EXPECT_EQ(other.status, 200) << "another address is not held up";
  clock.advanceSeconds(720);
  EXPECT_EQ(site->handle(post("/api/v1/remote-pairing/status", R"({"pairing_code":")" + code + "\"}")).status, 200);
}

TEST_F(SiteTest, TooManyCallsGet429WithRetryAfter) {
  const std::string code = openOne();
  const std::string body = R"({"pairing_code":")" + code + "\"}";
  // The clock stands still, so nothing refills during the loop. All 120 calls use a known code and
  // so do not count against the limit of 5 unknown ones.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(site->handle(post("/api/v1/remote-pairing/status", body)).status, 200);
  HttpOut out = site->handle(post("/api/v1/remote-pairing/status", body));
  EXPECT_EQ(out.status, 429);
  // The next call would be free after half a second, which is rounded up to a whole one.
  EXPECT_EQ(header(out, "Retry-After"), "1");
  clock.advanceSeconds(1);
  EXPECT_EQ(site->handle(post("/api/v1/remote-pairing/status", body)).status, 200);
}

TEST_F(SiteTest, AnExpiredRequestReadsExpiredAndRefusesRegistration) {
  const std::string code = openOne();
  clock.advanceSeconds(expiry);
  HttpOut s = site->handle(post("/api/v1/remote-pairing/status", R"({"pairing_code":")" + code + "\"}"));
  // Asking for the status of an expired request is still a success, and the body carries the news;
  // only registering on it is refused, with 410.
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, R"({"status":"expired"})");
  HttpOut r = site->handle(post("/api/v1/remote-pairing",
                                R"({"pairing_code":")" + code + R"(","platform":"windows","rustdesk_id":"123456789"})"));
  EXPECT_EQ(r.status, 410);
}

TEST_F(SiteTest, TheSupportPageEscapesWhatComesFromOutside) {
  HttpIn in;
  in.method = "POST";
  in.target = "/support";
  in.address = "198.51.100.7";
  in.contentType = "application/x-www-form-urlencoded";
  // The name decodes to <script>alert(1)</script> & "Jansen", where each + is a space.
  in.body = "rustdesk_id=123456789&klant=%3Cscript%3Ealert(1)%3C%2Fscript%3E+%26+%22Jansen%22";
  HttpOut out = site->handle(in);
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body.find("<script"), std::string::npos);
  EXPECT_NE(header(out, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // A hostile ID never reaches the page at all: only digits are shown.
  HttpIn get;
  get.method = "GET";
  // The ID decodes to "><img src=x>, which would close an attribute and open a tag if it were
  // copied into the form.
  get.target = "/support?bron=assistent&rustdesk_id=%22%3E%3Cimg%20src=x%3E";
  HttpOut page = site->handle(get);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("img src=x"), std::string::npos);
  // What the customer typed stays as text when the form comes back.
  in.body = "rustdesk_id=12&klant=%22%3E%3Cb%3E";
  HttpOut again = site->handle(in);
  // An ID of two digits is too short, so the form comes back with the name the customer typed, now
  // with its quote and angle brackets escaped.
  EXPECT_EQ(again.status, 422);
  EXPECT_NE(again.body.find("&quot;&gt;&lt;b&gt;"), std::string::npos);
}

TEST(Pages, GroupsTheIDInThreesFromTheRight) {
  // Counting starts at the end, so any odd digits stand in front: ten digits give a first group of
  // one.
  EXPECT_EQ(groupID("123456789"), "123 456 789");
  EXPECT_EQ(groupID("1234567890"), "1 234 567 890");
  EXPECT_EQ(groupID("123456"), "123 456");
  }

TEST(ClientAddress, TrustsForwardedForOnlyFromTheNamedProxy) {
  struct Case {
    const char *peer, *forwarded, *proxy, *address;
  };
  const Case cases[] = {
      {"203.0.113.9", "198.51.100.1", "", "203.0.113.9"},
      {"203.0.113.9", "198.51.100.1", "127.0.0.1", "203.0.113.9"},
      {"127.0.0.1", "198.51.100.1", "127.0.0.1", "198.51.100.1"},
      {"127.0.0.1", "10.0.0.1, 198.51.100.1", "127.0.0.1", "198.51.100.1"},
      {"127.0.0.1", "", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "<script>", "127.0.0.1", "127.0.0.1"},
      {"::1", "2001:db8::1", "::1", "2001:db8::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(clientAddress(c.peer, c.forwarded, c.proxy), c.address) << c.forwarded;
}

TEST(FormValue, DecodesQueryAndFormText) {
  EXPECT_EQ(formValue("bron=assistent&rustdesk_id=123456789", "rustdesk_id"), "123456789");
  EXPECT_EQ(formValue("klant=Jan+de+Vries%21", "klant"), "Jan de Vries!");
  // An escape that is not two hex digits, or is cut off by the end, stays as typed.
  EXPECT_EQ(formValue("klant=%zz%4", "klant"), "%zz%4");
  EXPECT_EQ(formValue("a=1", "klant"), "");
}

}  // namespace
}  // namespace zq::desk::testing
