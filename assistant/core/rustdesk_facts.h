// What the assistant relies on of RustDesk: its files, keys and limits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "settings.h"

namespace zq::rustdesk {

#if ZQ_BUILD_WINDOWS
inline constexpr std::string_view exeName = "rustdesk.exe";
#else
inline constexpr std::string_view exeName = "rustdesk";
#endif
inline constexpr std::string_view partialSuffix = ".part";
// Smaller downloads are truncated or an error page, never a usable program.
inline constexpr std::uintmax_t minExeSize = 1'000'000;
// RustDesk's installer is some tens of megabytes; a longer download is not
// RustDesk, and an endless one would fill the disk.
inline constexpr std::uintmax_t maxExeSize = 300'000'000;
inline constexpr std::chrono::seconds refreshAge{1'209'600};  // 14 days

inline constexpr std::string_view serverConfigFile = "RustDesk2.toml";
inline constexpr std::string_view idConfigFile = "RustDesk.toml";
inline constexpr std::string_view optionsHeader = "[options]";
inline constexpr std::string_view topLevelServerKey = "rendezvous_server";
// In this order missing keys are added to [options].
inline constexpr std::array<std::string_view, 3> serverKeys = {"custom-rendezvous-server",
                                                               "relay-server", "key"};

// hbbs takes registrations and punch-hole requests on this port (TCP and
// UDP); hbbr relays on the next one.
inline constexpr int rendezvousPort = 21116;
inline constexpr int relayPort = 21117;

// Encrypted IDs: "00" + Base64 of a secretbox keyed with the machine id.
inline constexpr std::string_view encryptedPrefix = "00";

}  // namespace zq::rustdesk
