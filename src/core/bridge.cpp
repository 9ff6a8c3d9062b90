#include "bridge.h"

#include <optional>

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
class SequenceReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t n) override {
    if (depth_ == 1 && key_ == "seq") seq_ = n;
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    ++depth_;
    key_.clear();
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      key_ = name;
      // A later seq stands in for an earlier one, as in the whole parse.
      if (name == "seq") seq_.reset();
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return value();
  }
  bool start_array(std::size_t) override {
    ++depth_;
    key_.clear();
    return true;
  }
  bool end_array() override {
    --depth_;
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    message_ = e.what();
    return false;
  }

  // The sequence number, or 0 when none could be read.
  std::uint64_t read(std::string_view message) {
    Json::sax_parse(message, this, Json::input_format_t::json, /*strict=*/true);
    return topIsObject_ && seq_ ? *seq_ : 0;
  }
  const std::string& message() const { return message_; }

 private:
  bool value() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  int depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;
  std::optional<std::uint64_t> seq_;
  std::string message_;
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
    return settleScript(seq, false, reader.message());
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
