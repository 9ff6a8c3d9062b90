// Points RustDesk at the help desk's server through RustDesk2.toml.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace zq {

struct ConfigWrite {
  bool changed = false;
  Error error;
};

struct ConfigNeed {
  bool change = false;  // writeServerConfig would write
  Error error;          // the file is there but cannot be read
};

// Whether RustDesk2.toml in configDir() lacks the server settings; writes nothing.
ConfigNeed serverConfigNeed();
// True when a RustDesk2.toml holding text points at the help desk's server:
// its [options] name our rendezvous server and key, and no other relay.
bool holdsServerSettings(std::string_view text);
// Merges the server settings into RustDesk2.toml in configDir(); writes only on change.
ConfigWrite writeServerConfig();
// The text RustDesk2.toml should hold, given what it holds now.
std::string mergeServerConfig(std::string_view text);
// A TOML literal string: the value without single quotes, in single quotes.
std::string tomlStr(std::string_view value);

}  // namespace zq
