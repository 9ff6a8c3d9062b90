// What the assistant relies on of the support site: paths, headers and status codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace zq::supportapi {

inline constexpr std::string_view apiPrefix = "/api/v1";
inline constexpr std::string_view pairingPath = "/remote-pairing";
inline constexpr std::string_view statusPath = "/remote-pairing/status";
// Optional for a site: the server check's results.
inline constexpr std::string_view checksPath = "/remote-pairing/checks";
inline constexpr std::string_view downloadPrefix = "/support/download/";
inline constexpr std::string_view supportPath = "/support";
inline constexpr std::string_view supportFragment = "#meekijken";
inline constexpr std::string_view sourceKey = "bron";
inline constexpr std::string_view sourceValue = "assistent";
inline constexpr std::string_view idKey = "rustdesk_id";

// A pairing code: this many symbols of the alphabet (no I, L, O, 0 or 1, which
// read alike). The assistant's file-name pattern spells the same set as a class.
inline constexpr std::string_view pairingCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t pairingCodeLength = 8;

inline constexpr std::string_view jsonType = "application/json";
inline constexpr std::string_view userAgentFormat = "RIReravir/%s (%s)";

inline constexpr std::string_view fieldPairingCode = "pairing_code";
inline constexpr std::string_view fieldPlatform = "platform";
inline constexpr std::string_view fieldRustDeskID = "rustdesk_id";

inline constexpr int httpOK = 200;
inline constexpr int httpNotFound = 404;
inline constexpr int httpClosed = 409;
inline constexpr int httpGone = 410;
inline constexpr int httpUnprocessable = 422;
inline constexpr int httpTooMany = 429;

// Request states; the last three are final.
inline constexpr std::string_view stateReady = "ready";
inline constexpr std::string_view stateConnected = "connected";
inline constexpr std::string_view stateCompleted = "completed";
inline constexpr std::string_view stateExpired = "expired";
inline constexpr std::string_view stateRevoked = "revoked";

inline constexpr std::chrono::seconds requestLimit{20};
inline constexpr std::chrono::minutes downloadLimit{15};

}  // namespace zq::supportapi
