// The bridge's handling of one message from the page, on any text. Besides
// not crashing it must:
// - answer with nothing, or with exactly one settle call whose arguments are
//   the number, a flag and one JSON value;
// - settle every call whose number can be read, and settle it by that number.
//
// Input: the first four bytes pick the number K; the message is
// {"seq":K, followed by the rest. Rests that could name "seq" again are
// skipped for the second property (a later seq rightly takes over).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge.h"
#include "fuzz_support.h"

namespace {

using namespace zq;
using fuzz::fail;

Bridge& bridge() {
  static Bridge b = [] {
    Bridge made;
    made.bind("zqStatus", bridgeFunction([] { return std::string("ready"); }));
    made.bind("zqManualID", bridgeFunction([](std::string id) { return id.size() > 3; }));
    made.bind("zqClose", bridgeFunction([] {}));
    return made;
  }();
  return b;
}

// The settle call's number, or 0 when the script is not one well-formed call.
std::uint64_t settledNumber(const std::string& script) {
  const std::string head = "window.__zqBridge.settle(";
  if (!script.starts_with(head) || !script.ends_with(");")) return 0;
  std::string list = "[" + script.substr(head.size(), script.size() - head.size() - 2) + "]";
  Json parts = Json::parse(list, nullptr, false);
  if (parts.is_discarded() || parts.size() != 3 || !parts[0].is_number_unsigned() ||
      !parts[1].is_boolean()) {
    return 0;
  }
  return parts[0].get<std::uint64_t>();
}

bool mayNameSeq(std::string_view rest) {
  return rest.find("seq") != std::string_view::npos || rest.find("\\u") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string answer = bridge().handle(input);
  if (!answer.empty() && settledNumber(answer) == 0) fail("a raw message got a malformed answer");

  if (size < 4) return 0;
  std::uint32_t pick = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t(data[3]) << 24);
  std::uint64_t seq = 1 + pick % 1'000'000'000u;
  std::string_view rest = input.substr(4);
  std::string message = "{\"seq\":" + std::to_string(seq) + "," + std::string(rest);
  answer = bridge().handle(message);
  if (!answer.empty() && settledNumber(answer) == 0) fail("the answer is not one settle call");
  if (mayNameSeq(rest)) return 0;
  if (answer.empty()) fail("a call whose number can be read was left unsettled");
  if (settledNumber(answer) != seq) fail("the call was settled under another number");
  return 0;
}
