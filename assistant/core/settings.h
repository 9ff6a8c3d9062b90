// The settings built into the program and the facts of the platform it is built for.
#pragma once

#include <string_view>

#include "build_settings.h"

namespace zq {

inline constexpr std::string_view supportBase = ZQ_BUILD_SUPPORT_BASE;
// Host of supportBase, as the page shows it on its "Verder op" button.
inline constexpr std::string_view supportHost = ZQ_BUILD_SUPPORT_HOST;
inline constexpr std::string_view serverHost = ZQ_BUILD_SERVER_HOST;
inline constexpr std::string_view serverKey = ZQ_BUILD_SERVER_KEY;
// Test builds only: one extra CA that the HTTPS clients trust besides the system's.
inline constexpr std::string_view caBundle = ZQ_BUILD_CA_BUNDLE;
// Test builds only: where the server check looks instead of serverHost and
// RustDesk's ports, so that it reaches a stand-in server on loopback. Empty
// and 0 in real builds.
inline constexpr std::string_view serverCheckHost = ZQ_BUILD_SERVER_CHECK_HOST;
inline constexpr int serverCheckRendezvousPort = ZQ_BUILD_SERVER_CHECK_RENDEZVOUS_PORT;
inline constexpr int serverCheckRelayPort = ZQ_BUILD_SERVER_CHECK_RELAY_PORT;
// Windows: signer name a downloaded RustDesk must carry, and the name of the
// certificate that issued the signer's; empty takes any valid signature.
inline constexpr std::string_view rustDeskPublisher = ZQ_BUILD_RUSTDESK_PUBLISHER;
inline constexpr std::string_view rustDeskIssuer = ZQ_BUILD_RUSTDESK_ISSUER;
// SHA-256 in lower-case hex that a downloaded RustDesk must have; empty checks none.
inline constexpr std::string_view rustDeskSHA256 = ZQ_BUILD_RUSTDESK_SHA256;
inline constexpr std::string_view appVersion = ZQ_BUILD_VERSION;

#if ZQ_BUILD_WINDOWS
inline constexpr bool onWindows = true;
inline constexpr std::string_view platformName = "windows";
inline constexpr char pathSeparator = '\\';
#else
inline constexpr bool onWindows = false;
inline constexpr std::string_view platformName = "linux";
inline constexpr char pathSeparator = '/';
#endif

}  // namespace zq
