// Technicians' and administrators' accounts, their logins and sessions. No
// socket, no SQL: the store and the clock come in from outside.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit.h"
#include "changes.h"
#include "clock.h"
#include "rate_limit.h"
#include "result.h"
#include "store.h"

namespace zq::desk {

inline constexpr std::string_view roleAdmin = "admin";
inline constexpr std::string_view roleTechnician = "technician";
inline constexpr std::size_t minPasswordLength = 12;  // characters
inline constexpr std::size_t maxPasswordBytes = 1024;

// Argon2id's work per hash; tests use the least, the site libsodium's
// interactive level.
struct PasswordCost {
  unsigned long long ops;
  std::size_t memory;
  static PasswordCost interactive();
  static PasswordCost least();
};

struct SessionRules {
  std::int64_t idleSeconds = 480 * 60;
  std::int64_t maxSeconds = 12 * 3600;
  std::int64_t attemptsPerQuarter = 10;  // failed logins per address and per name
};

// Who a valid session belongs to, and what its browser must send.
struct SignedIn {
  Account account;
  std::string tokenHash;
  std::string csrf;
};

enum class LoginVerdict { Ok, Failed, Limited, StoreFailed };

struct LoginReply {
  LoginVerdict verdict = LoginVerdict::Failed;
  std::int64_t retryAfter = 0;  // seconds, when Limited
  std::string token;            // for the cookie, when Ok
  SignedIn who;
};

enum class AccountVerdict { Ok, Taken, Unknown, Invalid, StoreFailed };

struct AccountReply {
  AccountVerdict verdict = AccountVerdict::StoreFailed;
  std::string field;  // which input was wrong, when Invalid
};

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool validUTF8(std::string_view s);
bool isAccountName(std::string_view name);
bool isRole(std::string_view role);
bool acceptablePassword(std::string_view password);
// A display name: 1 to 80 characters of UTF-8, no control characters.
bool isPlainText(std::string_view text, std::size_t maxCharacters, bool mayBeEmpty);

// The CSRF token of a session: an HMAC keyed by its secret token, so it
// names the session without revealing the token.
std::string csrfFor(std::string_view token);
std::string hashToken(std::string_view token);

class Accounts {
 public:
  Accounts(Store& store, const Clock& clock, SessionRules rules, PasswordCost cost, ChangeFeed* feed = nullptr);

  LoginReply login(std::string_view name, std::string_view password, const std::string& address);
  // The session the cookie's token opens; it counts as used now.
  Result<std::optional<SignedIn>> session(std::string_view token);
  // Whether the session still stands, without touching it.
  bool alive(std::string_view token);
  Result<bool> logout(const SignedIn& who, const std::string& address);
  static bool csrfMatches(std::string_view token, std::string_view csrf);

  Result<std::vector<Account>> list() { return store_.accounts(); }
  AccountReply create(std::string_view name, std::string_view displayName, std::string_view role,
                      std::string_view password, const Actor& by);
  AccountReply setActive(std::string_view name, bool active, const Actor& by);
  AccountReply setPassword(std::string_view name, std::string_view password, const Actor& by);
  AccountReply setRole(std::string_view name, std::string_view role, const Actor& by);

 private:
  bool verify(const std::optional<Account>& account, std::string_view password);
  Result<std::string> hash(std::string_view password);
  void upgradeHash(Account account, std::string_view password);
  LoginReply startSession(const Account& account, const std::string& address);
  AccountReply change(std::string_view name, const Actor& by, const std::string& detail, bool endSessions,
                      void (*apply)(Account&, std::string_view), std::string_view value);
  void record(AuditEntry entry);
  void announce();

  Store& store_;
  const Clock& clock_;
  SessionRules rules_;
  PasswordCost cost_;
  ChangeFeed* feed_;
  RateLimiter byAddress_;
  RateLimiter byName_;
  std::once_flag decoyOnce_;
  std::string decoy_;  // a hash to verify against for unknown names: the same work
};

}  // namespace zq::desk
