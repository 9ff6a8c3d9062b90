// The RustDesk.toml reader on any file. Besides not crashing it must:
// - give what a plain whole-text reading gives: the first valid candidate of
//   the lines before the first one over 64 KiB, with one log line per
//   matching line up to it;
// - log only the two fixed forms, lengths and flags, never a value;
// - hand out nothing but an ID;
// - and open what it is given sealed under either layout with the same key.
//
// Input: an optional padding header "\xFF" n0 n1 n2 adds n = n0 + 256*n1 +
// 65536*(n2 & 1) letters x before the rest (after it when n2 & 2), so that
// lines around the 64 KiB limit are reachable with small inputs.
#include <re2/re2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "identifiers.h"
#include "log.h"
#include "rustdesk_id.h"

namespace {

using namespace zq;
using fuzz::fail;

const std::string machine = "c0ffee00-1234-5678-9abc-def012345678";

std::string fileText(std::string_view input) {
  if (input.size() >= 4 && static_cast<unsigned char>(input[0]) == 0xFF) {
    std::size_t n = static_cast<unsigned char>(input[1]) +
                    256u * static_cast<unsigned char>(input[2]) +
                    65536u * (static_cast<unsigned char>(input[3]) & 1u);
    std::string rest(input.substr(4));
    return (input[3] & 2) ? rest + std::string(n, 'x') : std::string(n, 'x') + rest;
  }
  return std::string(input);
}

struct Expected {
  std::string id;
  std::vector<std::string> log;
};

std::string flag(bool value) { return value ? "true" : "false"; }

Expected expectedReading(const std::string& text) {
  static const re2::RE2 line(R"re(^\s*(id|enc_id)\s*=\s*['"]([^'"]*)['"])re");
  static const re2::RE2 id("^[0-9]{6,10}$");
  Expected want;
  std::vector<std::string> lines = fuzz::splitAt(text, '\n');
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  for (std::string& l : lines) {
    if (l.size() > 65'535) break;
    std::string name, value;
    if (!re2::RE2::PartialMatch(l, line, &name, &value)) continue;
    std::string candidate = value;
    if (name == "enc_id") {
      Decrypted d = decryptRustDeskValue(value, machine);
      candidate = d.plaintext;
      want.log.push_back("config: enc_id lengte " + std::to_string(value.size()) +
                         ", machine-ID true, ontsleuteld " + flag(d.opened) + ", geldig " +
                         flag(re2::RE2::FullMatch(candidate, id)));
    } else {
      want.log.push_back("config: id lengte " + std::to_string(value.size()) + ", geldig " +
                         flag(re2::RE2::FullMatch(value, id)));
    }
    if (re2::RE2::FullMatch(candidate, id)) {
      want.id = candidate;
      break;
    }
  }
  return want;
}

std::vector<std::string> loggedMessages(const std::string& logText) {
  std::vector<std::string> messages = fuzz::splitAt(logText, '\n');
  if (!messages.empty() && messages.back().empty()) messages.pop_back();
  for (std::string& m : messages) m = m.size() >= 20 ? m.substr(20) : m;
  return messages;
}

// Seals plain under both layouts with a key from guid and checks both open.
void roundTrip(std::string_view input) {
  if (input.size() < 2 || sodium_init() < 0) return;
  std::size_t cut = static_cast<unsigned char>(input[0]) % input.size();
  std::string guid(input.substr(1, cut));
  std::string plain(input.substr(1 + std::min(cut, input.size() - 1)));
  if (guid.empty()) return;
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key{};
  std::memcpy(key.data(), guid.data(), std::min(guid.size(), key.size()));

  std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(i * 7 + 1);
  std::vector<unsigned char> box(plain.size() + crypto_secretbox_MACBYTES);
  for (int layout = 0; layout < 2; ++layout) {
    std::vector<unsigned char> bytes;
    if (layout == 0) {
      crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                            plain.size(), nonce.data(), key.data());
      bytes.push_back(1);
      bytes.insert(bytes.end(), nonce.begin(), nonce.end());
    } else {
      const std::array<unsigned char, crypto_secretbox_NONCEBYTES> zero{};
      crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                            plain.size(), zero.data(), key.data());
    }
    bytes.insert(bytes.end(), box.begin(), box.end());
    std::string b64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    Decrypted d = decryptRustDeskValue("00" + b64, guid);
    // A layout-B box that happens to look like layout A still opens as B.
    if (!d.opened || d.plaintext != plain) fail("a sealed value did not open to its plaintext");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FuzzDesktop& desktop = fuzz::installServices();
  desktop.machine = machine;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = fileText(input);

  const std::filesystem::path file = desktop.root / "RustDesk.toml";
  fuzz::writeAll(file, text);
  std::error_code ignored;
  std::filesystem::remove(logPath(), ignored);

  const std::string got = readIDFromConfig(file.string(), machine);
  const std::vector<std::string> log = loggedMessages(fuzz::readAll(logPath()));

  if (!got.empty() && !isRustDeskID(got)) fail("handed out something that is no ID");
  static const re2::RE2 logForm(
      "config: (id lengte [0-9]+|enc_id lengte [0-9]+, machine-ID (true|false), ontsleuteld "
      "(true|false)), geldig (true|false)");
  for (const std::string& line : log) {
    if (!re2::RE2::FullMatch(line, logForm)) fail("a log line of another form: " + line);
  }
  const Expected want = expectedReading(text);
  if (got != want.id) fail("another ID than a whole-text reading gives");
  if (log != want.log) fail("other log lines than a whole-text reading gives");

  roundTrip(input);
  return 0;
}
