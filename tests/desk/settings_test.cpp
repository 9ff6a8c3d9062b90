/*
 * Tests parseSettings, which turns the text of a settings file into a Settings value and adds each
 * problem it finds to a list, with a line number and a message. Good files must leave that list
 * empty; for bad ones the tests look for the expected line and the start of the message. No file
 * is read: the texts are built here, most of them on one valid base.
 */
#include "settings.h"

#include <gtest/gtest.h>

namespace zq::desk {
namespace {

const std::string tls =
    "public_url = https://support.example.com\n"
    "tls_certificate = /etc/zq-desk/fullchain.pem\n"
    "tls_key = /etc/zq-desk/privkey.pem\n";

TEST(Settings, ReadsAFullFile) {
  std::vector<SettingsProblem> problems;
  // Beyond the values, this covers a comment line, a blank line, a comment after a value, a line
  // ending in CRLF, and an IPv6 address whose brackets are dropped.
  Settings s = parseSettings(tls + "# a comment\n\nlisten = [::1]:8443   # after a value\nrequest_expiry_minutes = 90\r\n"
                                   "access_log = /var/log/zq-desk/access.log\nconnect_scheme = acme-desk+1\n"
                                   "session_idle_minutes = 30\n",
                             problems);
  // The message is evaluated only when the check fails, so problems[0] is not touched while the
  // list is empty.
  ASSERT_TRUE(problems.empty()) << problems[0].message;
  EXPECT_EQ(s.listenAddress, "::1");
  EXPECT_EQ(s.listenPort, 8443);
  EXPECT_EQ(s.requestExpiryMinutes, 90);
  EXPECT_EQ(s.tlsKey, "/etc/zq-desk/privkey.pem");
  EXPECT_EQ(s.accessLog, "/var/log/zq-desk/access.log");
  EXPECT_EQ(s.connectScheme, "acme-desk+1");
  EXPECT_EQ(s.sessionIdleMinutes, 30);
  // Not set in the text above, so this is the default.
  EXPECT_EQ(s.sessionMaxHours, 12);
}

TEST(Settings, TheAnnotatedExampleIsValid) {
  std::vector<SettingsProblem> problems;
  // The help text doubles as a settings file, so an edit to it has to keep it parseable.
  parseSettings(settingsHelp(), problems);
  EXPECT_TRUE(problems.empty()) << problems[0].message;
}

TEST(Settings, NamesEveryWrongLine) {
  struct Case {
    std::string text;
    // Counted from 1. A problem that belongs to no single line, such as a missing setting or two
    // that clash, has 0.
    int line;
    std::string message;
  };
  // Messages are given from their start, as far as needed to tell them apart. The row with threads
  // set twice reports the second line, 5, and names the first, 4.
  const Case cases[] = {
      {tls + "listen = 443", 4, "listen needs an address and a port"},
      {tls + "listen = 0.0.0.0:70000", 4, "listen needs"},
      {tls + "listen = example.com:443", 4, "listen needs"},
      {tls + "request_expiry_minutes = 0", 4, "request_expiry_minutes needs whole minutes"},
      {tls + "request_expiry_minutes = 60m", 4, "request_expiry_minutes needs"},
      {tls + "threads = -1", 4, "threads needs"},
      {tls + "database = desk.sqlite", 4, "database needs an absolute path"},
      {tls + "colour = blue", 4, "unknown setting 'colour'"},
      // The scheme goes into a link the technician's browser opens.
      {tls + "connect_scheme = javascript:alert(1)//", 4, "connect_scheme needs a URL scheme"},
      {tls + "connect_scheme = RustDesk", 4, "connect_scheme needs"},
      {tls + "connect_scheme = 1rd", 4, "connect_scheme needs"},
      {tls + "login_attempts_per_quarter = 0", 4, "login_attempts_per_quarter needs"},
      {tls + "just words", 4, "expected key = value"},
      {tls + "threads = 2\nthreads = 3", 5, "threads is already set on line 4"},
      {"public_url = http://support.example.com\ntls_certificate = /a\ntls_key = /b\n", 1, "public_url needs an https origin"},
      {"public_url = https://support.example.com/\ntls_certificate = /a\ntls_key = /b\n", 1, "public_url needs"},
      {"tls_certificate = /a\ntls_key = /b\n", 0, "public_url is missing"},
      {"public_url = https://s.example\ntls_certificate = /a\n", 0, "tls_certificate and tls_key go together"},
      {"public_url = https://s.example\n", 0, "set TLS (tls_certificate, tls_key), or trusted_proxy"},
      {tls + "trusted_proxy = 127.0.0.1", 0, "set either TLS"},
      {"public_url = https://s.example\ntrusted_proxy = localhost\n", 2, "trusted_proxy needs the proxy's IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<SettingsProblem> problems;
    parseSettings(c.text, problems);
    bool found = false;
    // One problem with the right line and opening words is enough; others may stand beside it, as
    // one mistake can lead to more than one message.
    for (const auto& p : problems) found = found || (p.line == c.line && p.message.find(c.message) == 0);
    EXPECT_TRUE(found) << (problems.empty() ? "no problem" : problems[0].message);
  }
}

TEST(Settings, PlainHTTPOnlyBehindANamedProxy) {
  std::vector<SettingsProblem> problems;
  // The proxy's address takes the place of the certificate and key, which is the one way to go
  // without them.
  Settings s = parseSettings("public_url = https://s.example\ntrusted_proxy = 127.0.0.1\nlisten = 127.0.0.1:8080\n",
                             problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(s.trustedProxy, "127.0.0.1");
  EXPECT_TRUE(s.tlsCertificate.empty());
}

}  // namespace
}  // namespace zq::desk
