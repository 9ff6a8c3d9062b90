/*
 * Turns events into audit entries and entries into Dutch text, UTC times and CSV. The export
 * passes each entry's time through formatTime and its action through actionText, then quotes every
 * cell with csvCell. Times are plain seconds since 1970, and formatTime and parseDay share one
 * pair of calendar conversions, so no time zone or C library calendar plays a part. Nothing here
 * keeps state between calls.
 */
#include "audit.h"

#include <cstdio>
#include <utility>

namespace zq::desk {

AuditEntry auditEntry(const Actor& by, std::string_view actionName, std::int64_t at, std::string_view code,
                      std::string detail) {
  AuditEntry e;
  e.at = at;
  e.accountID = by.accountID;
  e.actor = by.name;
  e.action = actionName;
  e.code = code;
  e.address = by.address;
  e.detail = std::move(detail);
  return e;
}

std::string_view actionText(std::string_view a) {
  struct Text {
    std::string_view action, text;
  };
  static constexpr Text texts[] = {
      {action::login, "Ingelogd"},
      {action::loginFailed, "Inloggen mislukt"},
      {action::logout, "Uitgelogd"},
      {action::requestNew, "Verzoek aangemaakt"},
      {action::registered, "RustDesk-ID ontvangen"},
      {action::idChanged, "RustDesk-ID gewijzigd"},
      {action::checks, "Controles ontvangen"},
      {action::take, "Verzoek opgepakt"},
      {action::connected, "Verbonden"},
      {action::completed, "Afgerond"},
      {action::revoked, "Ingetrokken"},
      {action::expired, "Verlopen"},
      {action::accountNew, "Account aangemaakt"},
      {action::accountChanged, "Account gewijzigd"},
      {action::supportRequest, "Hulpvraag via de supportpagina"},
  };
  // The returned view points at a string literal, so it outlives the argument. An action added to
  // the header needs a row here too, or it shows as the fallback text.
  for (const Text& t : texts) {
    if (t.action == a) return t.text;
  }
  return "Onbekende actie";
}

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so years start in March and a leap
  // day falls last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down; doe then stays
  // within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = std::int64_t(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::string formatTime(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Times before 1970 borrow a day: -1 gives rest 86399 and days -1, shown as 1969-12-31 23:59:59.
  if (rest < 0) rest += 86400, --days;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char out[32];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return out;
}

std::optional<std::int64_t> parseDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      // The -1 for a non-digit fails the range checks below, so malformed text and impossible
      // numbers leave by the same return.
      if (day[i] < '0' || day[i] > '9') return -1;
      v = v * 10 + (day[i] - '0');
    }
    return v;
  };
  const int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::int64_t days = daysFromCivil(y, unsigned(m), unsigned(d));
  std::int64_t yy;
  unsigned mm, dd;
  civilFromDays(days, yy, mm, dd);
  // A day past the month's end rolls into the next month: 2026-02-31 comes back as 3 March, so the
  // month differs.
  if (mm != unsigned(m) || dd != unsigned(d)) return std::nullopt;  // 31 February and the like
  return days * 86400;
}

std::string csvCell(std::string_view text) {
  std::string out = "\"";
  // A spreadsheet runs a cell that starts like this as a formula.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) out += '\'';
  for (char c : text) {
    // Inner quotes are doubled, so a"b becomes "a""b"; commas and line breaks need no escape
    // inside the quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string auditCSV(const std::vector<AuditEntry>& entries) {
  std::string out = "tijd,wie,actie,code,adres,details\r\n";
  for (const AuditEntry& e : entries) {
    out += csvCell(formatTime(e.at)) + "," + csvCell(e.actor) + "," + csvCell(actionText(e.action)) + "," +
           csvCell(e.code) + "," + csvCell(e.address) + "," + csvCell(e.detail) + "\r\n";
  }
  return out;
}

}  // namespace zq::desk
