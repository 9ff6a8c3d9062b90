#include "rustdesk_id.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "config_file.h"
#include "log.h"
#include "paths.h"
#include "identifiers.h"
#include "patterns.h"
#include "rustdesk_facts.h"
#include "rustdesk_paths.h"
#include "seams.h"

namespace zq {

namespace {

// A line may hold this many bytes before its LF (a CR before the LF counts);
// a longer one ends the reading as if the file ended there.
constexpr std::size_t maxLineBytes = 65'535;
// Layout A: a 1, then the nonce, then the box; only tried on more than 40 bytes.
constexpr unsigned char layoutAMarker = 1;
constexpr std::size_t layoutAMinBytes = 41;

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Decrypted openBox(const unsigned char* box, std::size_t size, const unsigned char* nonce,
                  const unsigned char* key) {
  if (size < crypto_secretbox_MACBYTES) return {};
  std::vector<unsigned char> plain(size - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), box, size, nonce, key) != 0) return {};
  return {std::string(plain.begin(), plain.end()), true};
}

// What one matching line gives: logged by its kind, with lengths and flags only.
std::string candidateFromLine(const std::string& name, const std::string& value,
                              const std::string& machineGUID) {
  if (name == "enc_id") {
    Decrypted opened = decryptRustDeskValue(value, machineGUID);
    bool valid = isRustDeskID(opened.plaintext);
    logf("config: enc_id lengte %d, machine-ID %v, ontsleuteld %v, geldig %v", value.size(),
         !machineGUID.empty(), opened.opened, valid);
    return opened.plaintext;
  }
  logf("config: id lengte %d, geldig %v", value.size(), isRustDeskID(value));
  return value;
}

}  // namespace

Decrypted decryptRustDeskValue(std::string_view value, std::string_view machineGUID) {
  if (value.size() <= rustdesk::encryptedPrefix.size() ||
      !value.starts_with(rustdesk::encryptedPrefix) || machineGUID.empty() || !sodiumReady()) {
    return {};
  }
  std::string_view encoded = value.substr(rustdesk::encryptedPrefix.size());
  std::vector<unsigned char> bytes(encoded.size());
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), encoded.data(), encoded.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  bytes.resize(length);

  std::array<unsigned char, crypto_secretbox_KEYBYTES> key{};
  std::memcpy(key.data(), machineGUID.data(), std::min(machineGUID.size(), key.size()));

  Decrypted result;
  if (bytes.size() >= layoutAMinBytes && bytes[0] == layoutAMarker) {
    const unsigned char* nonce = bytes.data() + 1;
    const std::size_t boxAt = 1 + crypto_secretbox_NONCEBYTES;
    result = openBox(bytes.data() + boxAt, bytes.size() - boxAt, nonce, key.data());
  }
  if (!result.opened) {
    const std::array<unsigned char, crypto_secretbox_NONCEBYTES> zeroNonce{};
    result = openBox(bytes.data(), bytes.size(), zeroNonce.data(), key.data());
  }
  sodium_memzero(key.data(), key.size());
  return result;
}

std::string readIDFromConfig(const std::string& path, const std::string& machineGUID) {
  // Not a regular file of sane size counts as unreadable, so that a pipe or a
  // device in its place cannot stall the wait for the ID past its deadline.
  ConfigText file = readConfigText(path);
  if (file.error) {
    logf("config %s: %v", path, file.error);
    return {};
  }

  std::string name, value;
  auto consider = [&](std::string_view text) -> std::string {
    while (text.ends_with('\r')) text.remove_suffix(1);
    if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), configLinePattern(),
                                &name, &value)) {
      return {};
    }
    std::string candidate = candidateFromLine(name, value, machineGUID);
    return isRustDeskID(candidate) ? candidate : std::string();
  };

  std::string_view rest = file.text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.size() > maxLineBytes) return {};
    if (std::string id = consider(line); !id.empty()) return id;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

std::string readID() {
  return readIDFromConfig(joinPath(configDir(), rustdesk::idConfigFile), desktop().machineID());
}

}  // namespace zq
