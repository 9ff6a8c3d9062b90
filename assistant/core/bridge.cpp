#include "bridge.h"

#include <optional>

#include "json_members.h"

namespace zq {

namespace {

// The call machinery in the page. Calls get increasing sequence numbers; the
// program settles each through __zqBridge.settle. Defined read-only so that
// nothing in the page can swap it out.
constexpr std::string_view runtime = R"JS((function () {
  if (window.__zqBridge) return;
  var post = (window.chrome && window.chrome.webview)
    ? function (text) { window.chrome.webview.postMessage(text); }
    : function (text) { window.webkit.messageHandlers.zq.postMessage(text); };
  var next = 0;
  var pending = new Map();
  function reason(e) { return String(e && e.message ? e.message : e); }
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      var seq = ++next;
      var text;
      try {
        text = JSON.stringify({ seq: seq, name: String(name), args: Array.prototype.slice.call(args) });
      } catch (e) {
        reject(reason(e));
        return;
      }
      pending.set(seq, { resolve: resolve, reject: reject });
      try {
        post(text);
      } catch (e) {
        pending.delete(seq);
        reject(reason(e));
      }
    });
  }
  function settle(seq, ok, value) {
    var p = pending.get(seq);
    if (!p) return;
    pending.delete(seq);
    if (ok) p.resolve(value); else p.reject(value);
  }
  Object.defineProperty(window, "__zqBridge", {
    value: Object.freeze({ call: call, settle: settle })
  });
})();
)JS";

// Sequence numbers the page can produce exactly (2^53).
constexpr std::uint64_t maxSequence = 9007199254740992ULL;

std::string settleScript(std::uint64_t seq, bool ok, const Json& value) {
  std::string script = "window.__zqBridge.settle(";
  script += std::to_string(seq);
  script += ok ? ",true," : ",false,";
  script += scriptSafeJSON(value);
  script += ");";
  return script;
}

// Reads the top-level `seq` of a message that does not parse whole, as far as
// the parser gets before it stops, and keeps the parser's message.
class SequenceReader final : public TopMembers {
 public:
  // The sequence number, or 0 when none could be read.
  std::uint64_t read(std::string_view message) {
    Json::sax_parse(message, this, Json::input_format_t::json, /*strict=*/true);
    return topIsObject() && seq_ ? *seq_ : 0;
  }

 private:
  // A later seq stands in for an earlier one, as in the whole parse.
  void onKey(const std::string& name) override {
    if (name == "seq") seq_.reset();
  }
  void onNumber(const std::string& key, std::uint64_t n) override {
    if (key == "seq") seq_ = n;
  }
  std::optional<std::uint64_t> seq_;
};

}  // namespace

std::string scriptSafeJSON(const Json& value) {
  // ensure_ascii escapes everything past U+007F; the replace handler turns
  // bytes that are not UTF-8 into U+FFFD instead of throwing.
  std::string ascii = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  // In this text '<', '>' and '&' occur only inside strings, where the escape
  // means the same character.
  std::string out;
  out.reserve(ascii.size());
  for (char c : ascii) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Bridge::runtimeScript() { return std::string(runtime); }

std::string Bridge::bindingScript(std::string_view name) {
  Json quoted = std::string(name);
  std::string text = scriptSafeJSON(quoted);
  return "window[" + text + "] = function () { return window.__zqBridge.call(" + text +
         ", arguments); };\n";
}

void Bridge::bind(const std::string& name, BoundFunction fn) { functions_[name] = std::move(fn); }

std::string Bridge::handle(std::string_view message) const {
  Json call = Json::parse(message, nullptr, false);
  if (call.is_discarded()) {
    // A call whose number can be read is settled, or its promise would wait
    // for ever (a lone surrogate in a typed text is enough to get here).
    SequenceReader reader;
    std::uint64_t seq = reader.read(message);
    if (seq == 0 || seq > maxSequence) return {};
    return settleScript(seq, false, reader.parseMessage());
  }
  if (!call.is_object()) return {};
  auto seqField = call.find("seq");
  if (seqField == call.end() || !seqField->is_number_unsigned()) return {};
  std::uint64_t seq = seqField->get<std::uint64_t>();
  if (seq == 0 || seq > maxSequence) return {};

  auto nameField = call.find("name");
  auto argsField = call.find("args");
  if (nameField == call.end() || !nameField->is_string() || argsField == call.end() ||
      !argsField->is_array()) {
    return settleScript(seq, false, "malformed bridge call");
  }
  auto fn = functions_.find(nameField->get<std::string>());
  if (fn == functions_.end()) return settleScript(seq, true, nullptr);

  BridgeResult result = fn->second(*argsField);
  if (result.error) return settleScript(seq, false, result.error.message());
  return settleScript(seq, true, result.value);
}

}  // namespace zq
