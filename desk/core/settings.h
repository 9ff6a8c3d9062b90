// The one settings file: `key = value` lines, `#` comments (whole lines, or
// after a value behind a blank). Every value is
// checked when the file is read; a wrong one stops the start with a message
// that names the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::desk {

struct Settings {
  std::string listenAddress = "0.0.0.0";
  std::uint16_t listenPort = 443;
  std::string publicURL;       // https origin the customers see, no trailing slash
  std::string tlsCertificate;  // PEM chain; with tlsKey, unless a proxy ends TLS
  std::string tlsKey;
  std::string trustedProxy;  // the one address whose X-Forwarded-For counts
  std::string database = "/var/lib/zq-desk/desk.sqlite";
  std::string rustdeskWindows;  // the files the help desk places
  std::string rustdeskLinux;
  std::string assistant;        // the signed ZQ-Support-Windows.exe
  std::int64_t requestExpiryMinutes = 60;
  std::int64_t apiCallsPerMinute = 120;  // per address
  std::int64_t unknownCodesPerHour = 30;  // per address: bounds guessing
  std::int64_t supportRequestsPerHour = 10;  // support page requests, per address
  std::int64_t maxConnections = 2000;
  std::int64_t readTimeoutSeconds = 30;
  std::int64_t threads = 2;
  std::string accessLog = "-";  // a file, or - for standard output
  // The technicians' side.
  std::int64_t sessionIdleMinutes = 480;    // a session unused this long ends
  std::int64_t sessionMaxHours = 12;        // and any session after this long
  std::int64_t loginAttemptsPerQuarter = 10;  // failed logins per address and per name
  std::int64_t auditRetentionDays = 365;
  std::string connectScheme = "rustdesk";  // Verbinden opens <scheme>://connection/new/<ID>
};

struct SettingsProblem {
  int line = 0;  // 0: the file as a whole
  std::string message;
};

// Reads the settings text; problems list every wrong line.
Settings parseSettings(std::string_view text, std::vector<SettingsProblem>& problems);
// The file, annotated: what --help and the documentation show.
std::string_view settingsHelp();

}  // namespace zq::desk
