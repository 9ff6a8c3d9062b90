// A support request as the desk keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zq::desk {

struct PairingRequest {
  std::int64_t id = 0;  // the store's own key; codes are reused once a request is closed
  std::string code;
  std::string customer;    // name or ticket number, as the help desk or the customer typed it
  std::string state;       // ready, connected, completed, expired, revoked
  std::string rustdeskID;  // empty until the assistant or the customer hands one over
  std::string platform;    // windows or linux, as the assistant said
  std::int64_t createdAt = 0;  // seconds since 1970
  std::int64_t changedAt = 0;
  std::int64_t expiresAt = 0;  // 0: does not expire by time
  std::string note;             // the technician's own words, never shown to the customer
  std::int64_t takenBy = 0;     // the account that took it; 0: nobody yet
};

// A technician or administrator of the help desk.
struct Account {
  std::int64_t id = 0;
  std::string name;          // the login name, unique, lower case
  std::string displayName;
  std::string role;          // technician or admin
  std::string passwordHash;  // crypto_pwhash_str's text; the password itself is never kept
  bool active = true;
  std::int64_t createdAt = 0;
};

// A logged-in browser. The cookie carries a random token; only its hash is
// kept, so a copy of the database opens no session.
struct Session {
  std::string tokenHash;
  std::int64_t accountID = 0;
  std::string address;
  std::int64_t createdAt = 0;
  std::int64_t lastSeenAt = 0;
  std::int64_t expiresAt = 0;
};

// One line of the record of who did what; never changed once written, only
// removed when older than the retention setting.
struct AuditEntry {
  std::int64_t id = 0;
  std::int64_t at = 0;         // seconds since 1970
  std::int64_t accountID = 0;  // 0: the assistant, the customer or the desk itself
  std::string actor;           // the account's name at that time, or who else acted
  std::string action;
  std::int64_t requestID = 0;  // 0: not about one request
  std::string code;
  std::string address;
  std::string detail;
};

// One pre-flight finding of the assistant, kept as text ("true"/"false" for yes/no).
struct CheckItem {
  std::string name;
  std::string value;
};

bool isOpenState(std::string_view state);

}  // namespace zq::desk
