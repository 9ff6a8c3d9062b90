/*
 * Turns the settings text into a Settings value and a list of problems. parseSettings cuts the
 * text into lines, and applyLine looks up each key in the table from rules(), whose entry checks
 * the value and writes it to its field. A refused value leaves the field at its default, and
 * reading goes on, so one run can report several wrong lines. checkTogether comes last because it
 * judges combinations of fields, whatever the order of their lines.
 */
#include "settings.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <optional>

namespace zq::desk {

namespace {

// Strips a carriage return at the end as well, so files with Windows line endings read the same.
// The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts the text only if the number fills it entirely and lies from low to high, both included.
// "12x" stops at the x and fails, as do empty text, a leading blank or plus sign, and a number too
// large for 64 bits. out is written only on success, which is what keeps a setting's default in
// place after a bad value.
bool wholeNumber(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& out) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

bool isIPv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t dot = text.find('.');
    // Without a further dot the count is npos, and substr then gives the whole rest as the last
    // part.
    std::string_view part = text.substr(0, dot);
    std::int64_t v;
    if (part.empty() || part.size() > 3 || !wholeNumber(part, 0, 255, v)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    // A trailing dot leaves empty text, which the next round refuses as an empty part. "1.2.3"
    // ends with three parts and "1.2.3.4.5" with five, so both fail the count below.
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Goes by length and characters and does not parse the groups. The colon is required, so a bare
// hex word such as "abc" does not pass; dots are allowed for forms that end in an IPv4 address,
// such as ::ffff:10.0.0.1.
bool isIPv6(std::string_view text) {
  if (text.size() < 2 || text.size() > 45 || text.find(':') == std::string_view::npos) return false;
  for (char c : text) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  }
  return true;
}

bool isAddress(std::string_view text) { return isIPv4(text) || isIPv6(text); }

// An https origin: scheme, host, optional port; no path, query or trailing slash.
bool isOrigin(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.substr(0, scheme.size()) != scheme) return false;
  std::string_view host = text.substr(scheme.size());
  if (host.empty() || host.size() > 253) return false;
  // A slash, question mark or # is not in this set, which is how a path, a query and a trailing
  // slash are refused. The colon admits a port, and the brackets an IPv6 host.
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '[' ||
          c == ']')) {
      return false;
    }
  }
  return true;
}

bool isScheme(std::string_view text) {
  if (text.empty() || text.size() > 32 || !(text.front() >= 'a' && text.front() <= 'z')) return false;
  for (char c : text) {
    const bool lowerOrDigit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!lowerOrDigit && c != '+' && c != '.' && c != '-') return false;
  }
  return true;
}

// Judges the form only; whether the file exists is not looked at here. A zero byte is refused
// because C file functions would end the path there.
bool isPath(std::string_view text) { return !text.empty() && text.front() == '/' && text.find('\0') == text.npos; }

using Apply = std::function<bool(Settings&, std::string_view)>;
struct Rule {
  // Completes the sentence "<key> needs ...", so it is worded as a noun phrase and must be kept in
  // step with the limits in apply.
  std::string what;  // the form a value needs, for the message
  Apply apply;
};

// Builds the check for one numeric field. The field pointer and limits are copied into the lambda,
// since it outlives this call inside the table; wholeNumber writes straight into the chosen field.
Apply number(std::int64_t Settings::*field, std::int64_t low, std::int64_t high) {
  return [=](Settings& s, std::string_view v) { return wholeNumber(v, low, high, s.*field); };
}

Apply path(std::string Settings::*field) {
  return [=](Settings& s, std::string_view v) {
    if (!isPath(v)) return false;
    s.*field = v;
    return true;
  };
}

// Built on the first call and not changed afterwards, so iterators into it stay valid. A new
// setting needs an entry here, a field in Settings and a line in settingsHelp.
const std::map<std::string, Rule, std::less<>>& rules() {
  static const std::map<std::string, Rule, std::less<>> table = {
      {"listen",
       {"an address and a port, such as 0.0.0.0:443 or [::]:8443",
        [](Settings& s, std::string_view v) {
           // The last colon separates the port, because an IPv6 host has colons of its own:
           // "[::]:8443" splits into "[::]" and "8443", and the brackets are then dropped to leave
           // "::".
           std::size_t colon = v.rfind(':');
           if (colon == v.npos) return false;
           std::string_view host = v.substr(0, colon);
           if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
           std::int64_t port;
           if (!isAddress(host) || !wholeNumber(v.substr(colon + 1), 1, 65535, port)) return false;
           // Address and port are assigned only after both have passed, so a bad port cannot leave
           // a new address with the old port.
           s.listenAddress = host;
           // The range check above makes this narrowing lossless.
           s.listenPort = std::uint16_t(port);
           return true;
         }}},
      {"public_url",
       {"an https origin without a trailing slash, such as https://support.example.com",
        [](Settings& s, std::string_view v) {
           if (!isOrigin(v)) return false;
           s.publicURL = v;
           return true;
         }}},
      {"tls_certificate", {"an absolute path", path(&Settings::tlsCertificate)}},
      {"tls_key", {"an absolute path", path(&Settings::tlsKey)}},
      {"trusted_proxy",
       {"the proxy's IP address, such as 127.0.0.1",
        [](Settings& s, std::string_view v) {
           if (!isAddress(v)) return false;
           s.trustedProxy = v;
           return true;
         }}},
      {"database",
       {"an absolute path (SQLite), or a postgresql:// URI",
        [](Settings& s, std::string_view v) {
           // The form of the value alone tells the two kinds apart: a leading slash means a SQLite
           // file, a PostgreSQL scheme a server.
           if (!isPath(v) && !isPostgresURI(v)) return false;
           s.database = v;
           return true;
         }}},
      {"instances", {"a whole number from 1 to 64", number(&Settings::instances, 1, 64)}},
      {"rustdesk_windows", {"an absolute path", path(&Settings::rustdeskWindows)}},
      {"rustdesk_linux", {"an absolute path", path(&Settings::rustdeskLinux)}},
      {"assistant", {"an absolute path", path(&Settings::assistant)}},
      {"request_expiry_minutes",
       {"whole minutes from 1 to 10080", number(&Settings::requestExpiryMinutes, 1, 10080)}},
      {"api_calls_per_minute",
       {"a whole number from 12 to 100000", number(&Settings::apiCallsPerMinute, 12, 100000)}},
      {"unknown_codes_per_hour",
       {"a whole number from 1 to 10000", number(&Settings::unknownCodesPerHour, 1, 10000)}},
      {"support_requests_per_hour",
       {"a whole number from 1 to 10000", number(&Settings::supportRequestsPerHour, 1, 10000)}},
      {"max_connections",
       {"a whole number from 10 to 100000", number(&Settings::maxConnections, 10, 100000)}},
      {"read_timeout_seconds",
       {"whole seconds from 2 to 300", number(&Settings::readTimeoutSeconds, 2, 300)}},
      {"threads", {"a whole number from 1 to 64", number(&Settings::threads, 1, 64)}},
      {"session_idle_minutes",
       {"whole minutes from 5 to 1440", number(&Settings::sessionIdleMinutes, 5, 1440)}},
      {"session_max_hours", {"whole hours from 1 to 168", number(&Settings::sessionMaxHours, 1, 168)}},
      {"login_attempts_per_quarter",
       {"a whole number from 3 to 1000", number(&Settings::loginAttemptsPerQuarter, 3, 1000)}},
      {"audit_retention_days",
       {"whole days from 1 to 3650", number(&Settings::auditRetentionDays, 1, 3650)}},
      {"connect_scheme",
       {"a URL scheme: a lower-case letter, then letters, digits, + . or -",
        [](Settings& s, std::string_view v) {
           if (!isScheme(v)) return false;
           s.connectScheme = v;
           return true;
         }}},
      {"access_log",
       {"an absolute path, or - for standard output",
        [](Settings& s, std::string_view v) {
           if (v != "-" && !isPath(v)) return false;
           s.accessLog = v;
           return true;
         }}},
  };
  return table;
}

}  // namespace

bool isPostgresURI(std::string_view text) {
  // rfind with position 0 tests for a prefix. The explicit length 3 below is needed because the
  // set starts with a zero byte, at which a plain literal would end.
  return (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) &&
         text.find_first_of(std::string_view("\0\n\r", 3)) == text.npos;
}

namespace {

// A value without the comment that may follow it after a blank.
std::string_view withoutComment(std::string_view value) {
  // A # counts as a comment only after a blank or tab: "/srv/a#b # note" yields "/srv/a#b". The
  // search goes on past a # inside the value.
  for (std::size_t hash = value.find('#'); hash != value.npos; hash = value.find('#', hash + 1)) {
    if (hash > 0 && (value[hash - 1] == ' ' || value[hash - 1] == '\t')) return trim(value.substr(0, hash));
  }
  return trim(value);
}

// One `key = value` line, applied to s; a problem when it is wrong.
std::optional<std::string> applyLine(std::string_view line, int lineNo, Settings& s,
                                     std::map<std::string, int, std::less<>>& seen) {
  // Splits at the first equals sign, so later ones stay in the value, as in a database URI that
  // ends in ?sslmode=verify-full.
  std::size_t eq = line.find('=');
  if (eq == line.npos) return "expected key = value";
  std::string key(trim(line.substr(0, eq)));
  std::string_view value = withoutComment(line.substr(eq + 1));
  auto rule = rules().find(key);
  if (rule == rules().end()) return "unknown setting '" + key + "'";
  // The key is noted before its value is checked, so a second line for it is a duplicate even when
  // the first was refused, and the message names that first line.
  if (auto [it, fresh] = seen.emplace(key, lineNo); !fresh) {
    return key + " is already set on line " + std::to_string(it->second);
  }
  // An empty value passes none of the rules, so "threads =" is a problem and not a way to ask for
  // the default.
  if (!rule->second.apply(s, value)) return key + " needs " + rule->second.what;
  return std::nullopt;
}

// What only the settings together can tell.
void checkTogether(const Settings& s, std::vector<SettingsProblem>& problems) {
  // One of the two files is enough to count as TLS. A lone certificate therefore gets the message
  // about the pair, and not also the one about having neither TLS nor a proxy.
  const bool tls = !s.tlsCertificate.empty() || !s.tlsKey.empty();
  if (tls && (s.tlsCertificate.empty() || s.tlsKey.empty())) {
    problems.push_back({0, "tls_certificate and tls_key go together"});
  }
  // True when both are set or neither is; exactly one way of ending TLS must remain.
  if (tls == !s.trustedProxy.empty()) {
    problems.push_back({0, tls ? "set either TLS (tls_certificate, tls_key) or trusted_proxy, not both"
                               : "set TLS (tls_certificate, tls_key), or trusted_proxy when a reverse "
                                 "proxy in front ends TLS"});
  }
  if (s.publicURL.empty()) problems.push_back({0, "public_url is missing"});
}

}  // namespace

// Returns a Settings even when something is wrong, so the caller has to look at problems before
// using it. New problems are added to what the list already holds. Empty text gives two: no TLS or
// proxy, and no public_url.
Settings parseSettings(std::string_view text, std::vector<SettingsProblem>& problems) {
  Settings s;
  std::map<std::string, int, std::less<>> seen;
  int lineNo = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so the number matches what an editor shows.
    ++lineNo;
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The last line may lack a newline; the rest then becomes empty and ends the loop. line still
    // points into the caller's text and is not affected.
    text = nl == text.npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto problem = applyLine(line, lineNo, s, seen)) problems.push_back({lineNo, std::move(*problem)});
  }
  checkTogether(s, problems);
  return s;
}

std::string_view settingsHelp() {
  // The defaults in this text are written by hand and do not follow settings.h, so a change there
  // must be repeated here. The lines not commented out form a complete file that parseSettings
  // accepts. The view refers to a string literal and stays valid for the whole run.
  return R"(# zq-desk settings: key = value, one a line; # starts a comment.
# Needed:
public_url = https://support.example.com   # the origin customers and the assistant use
# Either TLS here (PEM files; the key readable by zq-desk only) ...
tls_certificate = /etc/zq-desk/fullchain.pem
tls_key = /etc/zq-desk/privkey.pem
# ... or plain HTTP behind a reverse proxy that ends TLS; only then is its
# X-Forwarded-For trusted, and only from this address:
# trusted_proxy = 127.0.0.1
# Optional, with their defaults:
# listen = 0.0.0.0:443
# database = /var/lib/zq-desk/desk.sqlite
#   or PostgreSQL, for several instances on one database, in libpq's form:
#   database = postgresql://zqdesk@db.example.com/zqdesk?sslmode=verify-full
#   (a password goes in ~/.pgpass or PGPASSFILE, not here)
# instances = 1                     # instances behind the proxy: each allows its share of api_calls_per_minute
# rustdesk_windows = /var/lib/zq-desk/files/rustdesk.exe     # GET /support/download/windows
# rustdesk_linux = /var/lib/zq-desk/files/rustdesk.AppImage  # GET /support/download/linux
# assistant = /var/lib/zq-desk/files/ZQ-Support-Windows.exe  # GET /d/<code>, signed
# request_expiry_minutes = 60       # an unclaimed request expires after this
# api_calls_per_minute = 120        # per address, pairing API
# unknown_codes_per_hour = 30       # per address: wrong codes before 429
# support_requests_per_hour = 10    # per address: requests from the support page
# max_connections = 2000
# read_timeout_seconds = 30         # a request must arrive within this; also the keep-alive idle time
# threads = 2
# access_log = -                    # a file, or - for standard output
# The technicians' pages (/desk):
# session_idle_minutes = 480        # a login unused this long ends
# session_max_hours = 12            # and every login after this long
# login_attempts_per_quarter = 10   # failed logins per address and per name, each 15 minutes
# audit_retention_days = 365        # the record of who did what is kept this long
# connect_scheme = rustdesk         # Verbinden opens <scheme>://connection/new/<ID>
)";
}

}  // namespace zq::desk
