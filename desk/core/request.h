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
};

// One pre-flight finding of the assistant, kept as text ("true"/"false" for yes/no).
struct CheckItem {
  std::string name;
  std::string value;
};

bool isOpenState(std::string_view state);

}  // namespace zq::desk
