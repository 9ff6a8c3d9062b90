/*
 * Checks logins, keeps signed-in sessions and manages accounts on top of a store. A login passes
 * the rate limits, the account lookup and the password check, and then gets a random token; the
 * store receives the token's SHA-256 hash, not the token. Later calls bring the token back, and
 * its session, account and CSRF value are found or derived from it. Changes of role, password and
 * active state share one routine, which writes the account, ends its sessions where asked, records
 * the change and then announces it.
 */
#include "accounts.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace zq::desk {

PasswordCost PasswordCost::interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}
PasswordCost PasswordCost::least() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

namespace {

constexpr std::size_t tokenBytes = 32;
constexpr std::int64_t touchEverySeconds = 60;  // a busy page does not write at every call
// Part of every CSRF value: with another label, values already handed to pages no longer match.
constexpr std::string_view csrfLabel = "zq-desk csrf";

std::string base64url(const unsigned char* bytes, std::size_t size) {
  // The encoded length includes the closing zero, which the resize below cuts off: 32 bytes take
  // 44 places and give 43 characters.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// Counts the bytes that do not continue a character, so a two-byte "é" counts once. This holds
// only for valid UTF-8, which is why callers run validUTF8 first.
std::size_t characters(std::string_view utf8) {
  return std::size_t(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a character,
    // such as a stray continuation byte.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For C3 A9 that leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs each length. C0 AF decodes to 0x2F, below 0x80, and is
    // refused as an overlong form; surrogates and values past 0x10FFFF are refused too.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool isAccountName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

bool isRole(std::string_view role) { return role == roleAdmin || role == roleTechnician; }

// The limit counts characters, not bytes. Tabs and line breaks are refused with the other control
// characters, so the text stays on one line.
bool isPlainText(std::string_view text, std::size_t maxCharacters, bool mayBeEmpty) {
  if (text.empty()) return mayBeEmpty;
  if (!validUTF8(text) || characters(text) > maxCharacters) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool acceptablePassword(std::string_view password) {
  // The upper limit is in bytes and the lower one in characters; validity is checked before the
  // count that relies on it.
  return password.size() <= maxPasswordBytes && validUTF8(password) && characters(password) >= minPasswordLength;
}

// Unsalted on purpose of lookup: the same token gives the same 64 hex digits, so the result can
// serve as the session's key in the store.
std::string hashToken(std::string_view token) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

// An HMAC-SHA-256 of the fixed label, keyed with the token. It can be derived again whenever the
// token is at hand, so it needs no place in the store, and the stored token hash is not enough to
// compute it.
std::string csrfFor(std::string_view token) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(csrfLabel.data()), csrfLabel.size());
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac;
  crypto_auth_hmacsha256_final(&state, mac.data());
  return base64url(mac.data(), mac.size());
}

void Accounts::shareLimits(SharedBuckets& buckets) {
  // Each look asks the database: a login costs a password hash anyway, and
  // a look left to this instance alone would be a password guess more.
  byAddress_.share(buckets, "login_address", RateLimiter::Look::always);
  byName_.share(buckets, "login_name", RateLimiter::Look::always);
}

bool Accounts::csrfMatches(std::string_view token, std::string_view csrf) {
  const std::string expected = csrfFor(token);
  // sodium_memcmp needs equal lengths, so these are compared first; its time does not depend on
  // where the bytes differ.
  return csrf.size() == expected.size() && sodium_memcmp(csrf.data(), expected.data(), expected.size()) == 0;
}

Accounts::Accounts(Store& store, const Clock& clock, SessionRules rules, PasswordCost cost, ChangeFeed* feed)
    : store_(store),
      clock_(clock),
      rules_(rules),
      cost_(cost),
      feed_(feed),
      byAddress_(clock, rules.attemptsPerQuarter, 900),
      byName_(clock, rules.attemptsPerQuarter, 900) {}

void Accounts::announce() {
  if (feed_) feed_->announce();
}

void Accounts::record(AuditEntry entry) {
  // The record is a second write after the change it tells of; a failure
  // here must not undo a login or a logout.
  (void)store_.appendAudit(entry);
}

Result<std::string> Accounts::hash(std::string_view password) {
  // libsodium writes a zero-terminated string that carries its own salt and cost, so verifying
  // needs no other data. The unused tail is cut off below, before the string is stored.
  std::string out(crypto_pwhash_STRBYTES, '\0');
  if (crypto_pwhash_str(out.data(), password.data(), password.size(), cost_.ops, cost_.memory) != 0) {
    return Result<std::string>::failed("out of memory for the password hash");
  }
  out.resize(out.find('\0'));
  return {out, ""};
}

// Unknown names are checked against a decoy hash of the same cost, so the
// answer's time does not tell which names exist.
bool Accounts::verify(const std::optional<Account>& account, std::string_view password) {
  // Made at the first check, at the configured cost; parallel first logins wait until it is there.
  std::call_once(decoyOnce_, [this] {
    std::array<unsigned char, 32> noise;
    randombytes_buf(noise.data(), noise.size());
    decoy_ = hash(base64url(noise.data(), noise.size())).value;
  });
  const std::string& stored = account ? account->passwordHash : decoy_;
  // Bounds the input to the hash. The full length is tested again in the result, so an overlong
  // password with the right beginning still fails.
  const std::string_view tried = password.substr(0, maxPasswordBytes);
  const bool match = crypto_pwhash_str_verify(stored.c_str(), tried.data(), tried.size()) == 0;
  return account && match && password.size() <= maxPasswordBytes;
}

// Runs only after a successful login, the one moment when the plain password is at hand. It works
// on its own copy of the account, and if the new hash fails, the old one stays in use.
void Accounts::upgradeHash(Account account, std::string_view password) {
  if (crypto_pwhash_str_needs_rehash(account.passwordHash.c_str(), cost_.ops, cost_.memory) == 0) return;
  auto fresh = hash(password);
  if (!fresh.ok()) return;
  account.passwordHash = fresh.value;
  (void)store_.updateAccount(account);
}

LoginReply Accounts::login(std::string_view name, std::string_view password, const std::string& address) {
  // Bounds the key used for rate limiting. The cut cannot turn an overlong name into a valid one:
  // 64 characters are still more than the 40 that isAccountName accepts.
  const std::string key(name.substr(0, 64));
  // The longer of the two waits counts, and 0 means neither limit blocks. Asking before verify
  // spares a limited caller's attempt the cost of a password hash.
  if (auto wait = std::max(byAddress_.blocked(address), byName_.blocked(key))) {
    return {LoginVerdict::Limited, wait, {}, {}};
  }
  Result<std::optional<Account>> found;
  if (isAccountName(key)) found = store_.findAccount(key);
  if (!found.ok()) return {LoginVerdict::StoreFailed, 0, {}, {}};
  const bool match = verify(found.value, password);
  // A switched-off account gets the same answer as a wrong password, after the same hash work.
  // Only failures use up attempts.
  if (!match || !found.value->active) {
    byAddress_.take(address);
    byName_.take(key);
    // Only a name that exists goes into the record: a password typed into
    // the name field must not.
    const Actor who{found.value ? found.value->id : 0, found.value ? key : "onbekend", address};
    record(auditEntry(who, action::loginFailed, clock_.nowSeconds()));
    return {LoginVerdict::Failed, 0, {}, {}};
  }
  upgradeHash(*found.value, password);
  return startSession(*found.value, address);
}

LoginReply Accounts::startSession(const Account& account, const std::string& address) {
  std::array<unsigned char, tokenBytes> secret;
  randombytes_buf(secret.data(), secret.size());
  LoginReply reply{LoginVerdict::Ok, 0, base64url(secret.data(), secret.size()), {account, {}, {}}};
  // The token string in reply is the copy that goes on; the raw bytes are wiped as soon as they
  // are encoded.
  sodium_memzero(secret.data(), secret.size());
  const std::int64_t now = clock_.nowSeconds();
  Session s{hashToken(reply.token), account.id, address, now, now,
            now + std::min(rules_.idleSeconds, rules_.maxSeconds)};
  auto inserted = store_.insertSession(s);
  // The token is handed out only once its session is stored; a false value counts as a failure as
  // well.
  if (!inserted.ok() || !inserted.value) return {LoginVerdict::StoreFailed, 0, {}, {}};
  reply.who.tokenHash = s.tokenHash;
  reply.who.csrf = csrfFor(reply.token);
  record(auditEntry({account.id, account.name, address}, action::login, now));
  return reply;
}

Result<std::optional<SignedIn>> Accounts::session(std::string_view token) {
  using R = Result<std::optional<SignedIn>>;
  // 32 bytes encode to 43 characters, the 44 places less the closing zero. Any other length is
  // refused without hashing or asking the store.
  if (token.size() != sodium_base64_ENCODED_LEN(tokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1) return {};
  const std::string tokenHash = hashToken(token);
  auto found = store_.findSession(tokenHash);
  if (!found.ok()) return R::failed(found.error);
  if (!found.value) return {};
  const Session& s = *found.value;
  const std::int64_t now = clock_.nowSeconds();
  // The session is over at expiresAt itself, not a second later. The answer is the same whether or
  // not the row can be deleted.
  if (now >= s.expiresAt) {
    (void)store_.deleteSession(tokenHash);
    return {};
  }
  auto account = store_.accountByID(s.accountID);
  if (!account.ok()) return R::failed(account.error);
  // Removes all the account's sessions, including one that a login stored just after setActive had
  // cleared them.
  if (!account.value || !account.value->active) {
    (void)store_.deleteSessionsOf(s.accountID);
    return {};
  }
  // Each touch moves the end to idleSeconds from now, but never past createdAt + maxSeconds: with
  // 1800 and 28800, a session made at 0 and touched at 28000 ends at 28800, not 29800. A call 59
  // seconds after the last touch moves nothing, so idle time may count from slightly before the
  // last call.
  if (now - s.lastSeenAt >= touchEverySeconds) {
    (void)store_.touchSession(tokenHash, now, std::min(now + rules_.idleSeconds, s.createdAt + rules_.maxSeconds));
  }
  return {SignedIn{*account.value, tokenHash, csrfFor(token)}, ""};
}

// Only reads, so an open stream does not prolong its session. Switching an account off shows here
// as a missing session, because setActive deletes them.
bool Accounts::alive(std::string_view token) {
  auto found = store_.findSession(hashToken(token));
  // A store that fails keeps the stream: the next check decides.
  return !found.ok() || (found.value && clock_.nowSeconds() < found.value->expiresAt);
}

Result<bool> Accounts::logout(const SignedIn& who, const std::string& address) {
  // Deleted before the announcement, so a stream that then checks alive finds its session gone.
  auto deleted = store_.deleteSession(who.tokenHash);
  if (!deleted.ok()) return deleted;
  record(auditEntry({who.account.id, who.account.name, address}, action::logout, clock_.nowSeconds()));
  announce();  // its open streams end
  return deleted;
}

AccountReply Accounts::create(std::string_view name, std::string_view displayName, std::string_view role,
                              std::string_view password, const Actor& by) {
  if (!isAccountName(name)) return {AccountVerdict::Invalid, "name"};
  if (!isPlainText(displayName, 80, false)) return {AccountVerdict::Invalid, "displayName"};
  if (!isRole(role)) return {AccountVerdict::Invalid, "role"};
  if (!acceptablePassword(password)) return {AccountVerdict::Invalid, "password"};
  // The costly hash comes after the cheap checks. No lookup precedes the insert; the insert itself
  // reports a name that is taken.
  auto hashed = hash(password);
  if (!hashed.ok()) return {AccountVerdict::StoreFailed, ""};
  Account a{0, std::string(name), std::string(displayName), std::string(role), hashed.value, true,
            clock_.nowSeconds()};
  auto inserted = store_.insertAccount(a);
  if (!inserted.ok()) return {AccountVerdict::StoreFailed, ""};
  if (!inserted.value) return {AccountVerdict::Taken, "name"};
  record(auditEntry(by, action::accountNew, a.createdAt, {}, a.name + " (" + a.role + ")"));
  return {AccountVerdict::Ok, ""};
}

// Reads the account, lets apply alter a copy and writes that back whole. apply is a plain function
// pointer, so the callers' lambdas cannot capture and get their input through value.
AccountReply Accounts::change(std::string_view name, const Actor& by, const std::string& detail, bool endSessions,
                              void (*apply)(Account&, std::string_view), std::string_view value) {
  auto found = store_.findAccount(name);
  if (!found.ok()) return {AccountVerdict::StoreFailed, ""};
  if (!found.value) return {AccountVerdict::Unknown, "name"};
  Account a = *found.value;
  apply(a, value);
  auto updated = store_.updateAccount(a);
  if (!updated.ok()) return {AccountVerdict::StoreFailed, ""};
  // Comes after the update, so a login between the two steps already meets the new password or the
  // switched-off state.
  if (endSessions && !store_.deleteSessionsOf(a.id).ok()) return {AccountVerdict::StoreFailed, ""};
  record(auditEntry(by, action::accountChanged, clock_.nowSeconds(), {}, a.name + ": " + detail));
  if (endSessions) announce();  // its open streams end
  return {AccountVerdict::Ok, ""};
}

AccountReply Accounts::setActive(std::string_view name, bool active, const Actor& by) {
  // Only switching off ends sessions. The flag travels as "1" or "0" because value is text.
  return change(name, by, active ? "ingeschakeld" : "uitgeschakeld", !active,
                [](Account& a, std::string_view v) { a.active = v == "1"; }, active ? "1" : "0");
}

AccountReply Accounts::setPassword(std::string_view name, std::string_view password, const Actor& by) {
  if (!acceptablePassword(password)) return {AccountVerdict::Invalid, "password"};
  auto hashed = hash(password);
  if (!hashed.ok()) return {AccountVerdict::StoreFailed, ""};
  // Ends every session of the account, so those opened with the old password must log in again.
  // The view of the hash stays valid, as hashed outlives the call.
  return change(name, by, "nieuw wachtwoord", true,
                [](Account& a, std::string_view v) { a.passwordHash = v; }, hashed.value);
}

AccountReply Accounts::setRole(std::string_view name, std::string_view role, const Actor& by) {
  if (!isRole(role)) return {AccountVerdict::Invalid, "role"};
  // Sessions stay open: session() reads the account afresh at each call, so the new role holds
  // from the next one.
  return change(name, by, "rol " + std::string(role), false,
                [](Account& a, std::string_view v) { a.role = v; }, role);
}

}  // namespace zq::desk
