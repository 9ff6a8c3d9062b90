// Finds the customer's RustDesk ID in RustDesk.toml, plain or encrypted.
#pragma once

#include <string>
#include <string_view>

namespace zq {

struct Decrypted {
  std::string plaintext;
  bool opened = false;
};

// The ID from RustDesk.toml in configDir(), or empty.
std::string readID();
std::string readIDFromConfig(const std::string& path, const std::string& machineGUID);
Decrypted decryptRustDeskValue(std::string_view value, std::string_view machineGUID);

}  // namespace zq
