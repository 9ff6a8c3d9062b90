// The script bridge between the page and the program, written once for every
// window host.
//
// In the page each bound name is a function on the global object that returns
// a promise at once. A call travels to the program as one message, the JSON text
//   {"seq": 7, "name": "zqOpen", "args": ["https://…"]}
// posted through the host's message channel (WebView2: chrome.webview.postMessage;
// WebKit: webkit.messageHandlers.zq.postMessage). The program answers with a
// script that settles promise 7, which the host runs in the page. Results are
// always JSON produced by the encoder, never text pasted into the script.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.h"

namespace zq {

using Json = nlohmann::json;

// What one call produced: a value (null when none), or an error that rejects it.
struct BridgeResult {
  Json value;
  Error error;
};

// A bound function as the bridge sees it: the call's JSON argument list in,
// its result out. Make one from an ordinary function with bridgeFunction().
using BoundFunction = std::function<BridgeResult(const Json& args)>;

inline constexpr std::string_view argumentsMismatch = "function arguments mismatch";

namespace detail {

// Decodes one argument into its parameter; only texts are needed so far.
// The message is the one the JSON decoder gives for a type it cannot convert.
inline Error decodeArgument(const Json& value, std::string& out) {
  if (!value.is_string()) {
    return Error(std::string("[json.exception.type_error.302] type must be string, but is ") +
                 value.type_name());
  }
  out = value.get<std::string>();
  return Error();
}

template <class R>
BridgeResult encodeResult(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    return BridgeResult{Json(), result};
  } else {
    return BridgeResult{Json(std::forward<R>(result)), Error()};
  }
}

template <class R, class... Params, std::size_t... I>
BridgeResult invoke(const std::function<R(Params...)>& fn, const Json& args,
                    std::index_sequence<I...>) {
  std::tuple<std::decay_t<Params>...> decoded;
  Error failed;
  // Stops at the first argument that does not decode.
  ((failed = failed ? failed : decodeArgument(args[I], std::get<I>(decoded))), ...);
  if (failed) return BridgeResult{Json(), failed};
  if constexpr (std::is_void_v<R>) {
    fn(std::get<I>(decoded)...);
    return BridgeResult{};
  } else {
    return encodeResult(fn(std::get<I>(decoded)...));
  }
}

}  // namespace detail

// Wraps fn so that the bridge can call it: checks the number of arguments,
// decodes each into its parameter and encodes the result (void gives null;
// an Error that is set rejects the call with its text).
template <class R, class... Params>
BoundFunction bridgeFunction(std::function<R(Params...)> fn) {
  return [fn = std::move(fn)](const Json& args) -> BridgeResult {
    if (!args.is_array() || args.size() != sizeof...(Params)) {
      return BridgeResult{Json(), Error(std::string(argumentsMismatch))};
    }
    return detail::invoke(fn, args, std::index_sequence_for<Params...>{});
  };
}

template <class F>
BoundFunction bridgeFunction(F fn) {
  return bridgeFunction(std::function(std::move(fn)));
}

class Bridge {
 public:
  // Runs once in every document before its own scripts: the call machinery.
  static std::string runtimeScript();
  // Defines name as a function on the page's global object. Runs after runtimeScript.
  static std::string bindingScript(std::string_view name);

  void bind(const std::string& name, BoundFunction fn);

  // Handles one message from the page and returns the script that settles its
  // promise; empty when the message is not a call at all (nothing to settle).
  // A name that is not bound resolves with null.
  std::string handle(std::string_view message) const;

 private:
  std::map<std::string, BoundFunction> functions_;
};

// JSON text that is safe inside a script and inside HTML: pure ASCII (so
// U+2028 and U+2029 are escaped) with '<', '>' and '&' as \u escapes.
std::string scriptSafeJSON(const Json& value);

}  // namespace zq
