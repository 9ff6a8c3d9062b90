// The record of who did what: the actions' names, their Dutch texts as the
// pages show them, and the CSV export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"

namespace zq::desk {

namespace action {
inline constexpr std::string_view login = "login";
inline constexpr std::string_view loginFailed = "login_failed";
inline constexpr std::string_view logout = "logout";
inline constexpr std::string_view requestNew = "request_new";
inline constexpr std::string_view registered = "registered";
inline constexpr std::string_view idChanged = "id_changed";
inline constexpr std::string_view checks = "checks";
inline constexpr std::string_view take = "take";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view revoked = "revoked";
inline constexpr std::string_view expired = "expired";
inline constexpr std::string_view accountNew = "account_new";
inline constexpr std::string_view accountChanged = "account_changed";
inline constexpr std::string_view supportRequest = "support_request";
}  // namespace action

// Who acts: an account, or one of the named others below.
struct Actor {
  std::int64_t accountID = 0;
  std::string name;
  std::string address;
};
inline constexpr std::string_view actorAssistant = "assistent";
inline constexpr std::string_view actorSystem = "systeem";
inline constexpr std::string_view actorCustomer = "klant";
inline constexpr std::string_view actorCommandLine = "opdrachtregel";

AuditEntry auditEntry(const Actor& by, std::string_view actionName, std::int64_t at, std::string_view code = {},
                      std::string detail = {});

// The action in plain Dutch ("Verzoek aangemaakt").
std::string_view actionText(std::string_view actionName);

// "2026-12-16 23:38:20", in UTC.
std::string formatTime(std::int64_t seconds);
// A day "YYYY-MM-DD" as seconds since 1970 at its start (UTC).
std::optional<std::int64_t> parseDay(std::string_view day);

// The export: a header row, then one row per entry. A cell a spreadsheet
// would take for a formula gets a leading apostrophe.
std::string auditCSV(const std::vector<AuditEntry>& entries);
std::string csvCell(std::string_view text);

}  // namespace zq::desk
