// The pairing API's answer reader, on any body. Besides not crashing it must
// never lose a `status` member that is a readable string, whatever another
// member holds: bytes that are not UTF-8 cost only themselves.
//
// Input: byte 0 gives the length n of the status text (taken from the bytes
// after it, made UTF-8) and, in its top bit, whether the other member comes
// first; the rest becomes that other member's string, escaped where JSON
// needs it but with its bytes otherwise as they are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "format.h"
#include "fuzz_support.h"
#include "pairing.h"

namespace {

using namespace zq;
using fuzz::fail;

// A JSON string holding exactly these bytes, valid UTF-8 or not.
std::string jsonString(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)readAnswer(std::string(input));

  if (size < 1) return 0;
  std::size_t n = data[0] & 0x7f;
  bool otherFirst = (data[0] & 0x80) != 0;
  std::string_view rest = input.substr(1);
  n = std::min(n, rest.size());
  const std::string status = validUTF8(rest.substr(0, n));
  const std::string other = jsonString(rest.substr(n));

  std::string body = otherFirst ? "{\"note\":" + other + ",\"status\":" + jsonString(status) + "}"
                                : "{\"status\":" + jsonString(status) + ",\"note\":" + other + "}";
  apiResult got = readAnswer(body);
  if (got.status != status) fail("a readable status was lost or changed");
  if (got.http != 0) fail("the body set the HTTP status");
  return 0;
}
