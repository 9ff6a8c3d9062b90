/*
 * Feeds Bridge the JSON messages a page would send and reads back the script it answers with. A
 * message carries a sequence number, a function name and arguments; the script settles the promise
 * with that number, either resolved with a value or rejected with an error text. sampleBridge
 * binds functions of different shapes, call() builds well-formed messages, and parseSettle() takes
 * the answer apart again. Messages that are broken on purpose are written out by hand. The last
 * tests look at the script text itself, which has to stay harmless inside a script element.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge.h"
#include "state.h"

namespace zq {
namespace {

// The JSON value a settle script carries, and whether it resolves.
struct Settled {
  std::uint64_t seq = 0;
  bool ok = false;
  Json value;
};

// Turns window.__zqBridge.settle(3,true,"x"); into seq 3, ok true and value "x". The script needs
// at least two characters, since the check of its ending counts back from the end.
Settled parseSettle(const std::string& script) {
  const std::string head = "window.__zqBridge.settle(";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  EXPECT_EQ(script.substr(script.size() - 2), ");") << script;
  // "seq,ok,json" as one JSON array.
  std::string list = "[";
  // Keeps the unsigned subtraction below from wrapping when the script is shorter than its fixed
  // head and tail.
  if (script.size() > head.size() + 2)
    list.append(script, head.size(), script.size() - head.size() - 2);
  list.push_back(']');
  // The false turns exceptions off: bad JSON gives a discarded value, which the next lines report
  // along with the script.
  Json parts = Json::parse(list, nullptr, false);
  EXPECT_FALSE(parts.is_discarded()) << script;
  if (parts.is_discarded() || parts.size() != 3) return {};
  return {parts[0].get<std::uint64_t>(), parts[1].get<bool>(), parts[2]};
}

// dump() throws on text that is not UTF-8, so args must be valid.
std::string call(std::uint64_t seq, const std::string& name, const Json& args) {
  return Json{{"seq", seq}, {"name", name}, {"args", args}}.dump();
}

// Between them these cover no, one and two arguments, and results that are text, nothing, a bool,
// an Error and a Snapshot. An Error that is set rejects the promise; an empty one resolves it with
// null.
Bridge sampleBridge() {
  Bridge bridge;
  bridge.bind("echo", bridgeFunction([](const std::string& text) { return text; }));
  bridge.bind("join", bridgeFunction(
                          [](const std::string& a, const std::string& b) { return a + "+" + b; }));
  bridge.bind("none", bridgeFunction([] {}));
  bridge.bind("yes", bridgeFunction([](const std::string& text) { return text.size() > 3; }));
  bridge.bind("fails", bridgeFunction([]() { return Error("het ging mis"); }));
  bridge.bind("passes", bridgeFunction([]() { return Error(); }));
  bridge.bind("status", bridgeFunction([]() -> Snapshot {
                return {{"step", "ready"}, {"id", ""}};
              }));
  return bridge;
}

TEST(BridgeTest, CallsSettleTheirPromiseWithTheEncodedResult) {
  struct Case {
    std::string name;
    Json args;
    bool ok;
    Json value;
  };
  // The start of the JSON library's own message; each case adds the type that arrived, such as
  // "number" for 42.
  const std::string typeError = "[json.exception.type_error.302] type must be string, but is ";
  // Braces around plain strings make a JSON array, as args needs. A list of pairs that each start
  // with a string makes an object instead, which is how the status value is written.
  const std::vector<Case> cases = {
      {"echo", {"hallo"}, true, "hallo"},
      {"join", {"a", "b"}, true, "a+b"},
      {"none", Json::array(), true, nullptr},
      {"yes", {"12345"}, true, true},
      {"yes", {"12"}, true, false},
      {"status", Json::array(), true, {{"step", "ready"}, {"id", ""}}},
      {"passes", Json::array(), true, nullptr},
      {"fails", Json::array(), false, "het ging mis"},
      // The page's view of a wrong call.
      {"echo", Json::array(), false, "function arguments mismatch"},
      {"echo", {"a", "b"}, false, "function arguments mismatch"},
      {"none", {"extra"}, false, "function arguments mismatch"},
      {"echo", {42}, false, typeError + "number"},
      {"echo", {nullptr}, false, typeError + "null"},  // undefined arrives as null
      {"join", {"a", Json::object()}, false, typeError + "object"},
      // A name nobody bound resolves with null.
      {"zqNope", {"x"}, true, nullptr},
  };
  Bridge bridge = sampleBridge();
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    // Counts from 1, because a message with number 0 settles nothing.
    ++seq;
    Settled settled = parseSettle(bridge.handle(call(seq, c.name, c.args)));
    EXPECT_EQ(settled.seq, seq) << c.name << " " << c.args;
    EXPECT_EQ(settled.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(settled.value, c.value) << c.name << " " << c.args;
  }
}

// The number has to be a positive whole JSON number. Missing, 0, -3, "7" and 1.5 all fail that,
// and 9007199254740993 is 2^53 + 1, which a JavaScript number cannot hold exactly.
TEST(BridgeTest, MessagesThatAreNoCallSettleNothing) {
  Bridge bridge = sampleBridge();
  for (const std::string message :
       {"", "not json", "[1,2]", R"({"name":"echo","args":["x"]})",
        R"({"seq":0,"name":"echo","args":[]})", R"({"seq":-3,"name":"echo","args":[]})",
        R"({"seq":"7","name":"echo","args":[]})", R"({"seq":1.5,"name":"echo","args":[]})",
        R"({"seq":9007199254740993,"name":"echo","args":[]})"}) {
    EXPECT_EQ(bridge.handle(message), "") << message;
  }
  // With a number to settle, a broken call is rejected rather than left hanging.
  Settled settled = parseSettle(bridge.handle(R"({"seq":4,"name":"echo","args":"x"})"));
  // Here args is a string instead of an array, yet the number 4 is readable, so the promise is
  // rejected.
  EXPECT_EQ(settled.seq, 4u);
  EXPECT_FALSE(settled.ok);
  // The same holds for a call without a name.
  settled = parseSettle(bridge.handle(R"({"seq":5,"args":[]})"));
  EXPECT_FALSE(settled.ok);
}

TEST(BridgeTest, ACallWhoseNumberCanBeReadIsRejectedWhenTheRestCannot) {
  // The page's JSON.stringify writes a lone surrogate as an escape that the
  // decoder refuses; the typed text's promise must still settle.
  Bridge bridge = sampleBridge();
  struct Case {
    std::string message;
    std::uint64_t seq;  // 0: nothing to settle
  };
  // What counts is whether the number was read before the parser gave up. In the case of 9 the
  // object is already complete when the trailing text breaks it, and in the last case 13 sits
  // inside an array, so it is not the message's own number.
  const Case cases[] = {
      {R"({"seq":7,"name":"echo","args":["12\ud800"]})", 7},
      {"{\"seq\":8,\"name\":\"echo\",\"args\":[\"caf\xe9\"]}", 8},  // not UTF-8
      {R"({"seq":9,"name":"echo","args":["x"]} trailing)", 9},
      {R"({"seq":10,"name":"echo","args":["x")", 10},                 // cut off
      {R"({"seq":3,"seq":11,"name":"echo","args":["\udc00"]})", 11},  // the last one counts
      {R"({"name":"echo","args":["\ud800"],"seq":12})", 0},           // the number comes too late
      {R"({"seq":-1,"args":["\ud800"]})", 0},
      {R"([{"seq":13},"\ud800"])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string script = bridge.handle(c.message);
    // No script is expected here, and parseSettle cannot take an empty one.
    if (c.seq == 0) {
      EXPECT_EQ(script, "");
      continue;
    }
    Settled settled = parseSettle(script);
    EXPECT_EQ(settled.seq, c.seq);
    EXPECT_FALSE(settled.ok);
    ASSERT_TRUE(settled.value.is_string());
    // Only the start is compared, as the rest of the parser's message differs from case to case.
    EXPECT_EQ(settled.value.get<std::string>().rfind("[json.exception.parse_error.", 0), 0u)
        << settled.value;
  }
}

TEST(BridgeTest, ResultsStaySafeInsideScriptAndHTML) {
  Bridge bridge = sampleBridge();
  // Holds what could end the script element or the string literal: a closing tag, quotes, a
  // backslash, the line separators U+2028 and U+2029, and a control character.
  const std::string valid = "</script><b>\"'\\ \xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9 & \x01 ";
  std::string invalid = valid;
  invalid.append("\xff\xfe");  // not UTF-8
  std::string replaced = valid;
  // One replacement character for each of the two invalid bytes.
  replaced.append("\xef\xbf\xbd\xef\xbf\xbd");  // U+FFFD twice

  std::string script = bridge.handle(call(1, "echo", {valid}));
  // The program's own text may hold bytes that are not UTF-8; they must not break the script.
  Bridge raw;
  raw.bind("raw", bridgeFunction([invalid]() -> std::string { return invalid; }));
  std::string rawScript = raw.handle(call(2, "raw", Json::array()));

  for (const std::string& s : {script, rawScript}) {
    // Read as unsigned char, since a signed one would make bytes from 0x80 up negative and let
    // them pass.
    for (unsigned char c : s) EXPECT_LT(c, 0x80) << s;  // pure ASCII: no U+2028/U+2029
    EXPECT_EQ(s.find('<'), std::string::npos) << s;
    EXPECT_EQ(s.find('&'), std::string::npos) << s;
  }
  // Parsing gives the text back unchanged, so the escaping loses nothing.
  EXPECT_EQ(parseSettle(script).value, valid);
  EXPECT_EQ(parseSettle(rawScript).value, replaced);
}

TEST(BridgeTest, BindingScriptQuotesTheName) {
  EXPECT_EQ(Bridge::bindingScript("zqStatus"),
            "window[\"zqStatus\"] = function () { return window.__zqBridge.call(\"zqStatus\", "
            "arguments); };\n");
  std::string odd = Bridge::bindingScript("a\"]=1;</script>");
  EXPECT_EQ(odd.find("</script>"), std::string::npos);
  EXPECT_NE(odd.find(R"("a\"]=1;\u003c/script\u003e")"), std::string::npos) << odd;
}

}  // namespace
}  // namespace zq
