#include <memory>

#include "app_dir.h"
#include "bridge.h"
#include "paths.h"
#include "ui_bind.h"
#include "window_host.h"

namespace zq {

namespace {
constexpr std::string_view webViewFolder = "webview";
}

Error runUI(const WindowFactory& makeWindow, const std::string& page, const HandOver& handOver) {
  std::unique_ptr<WindowHost> window = makeWindow(joinPath(appDir(), webViewFolder));
  if (!window) return Error("WebView2 is niet beschikbaar");
  // From here on the window goes when this function returns, on every way out.
  WindowHost* host = window.get();

  Bridge bridge;
  host->addInitScript(Bridge::runtimeScript());
  // Each call runs here, on the window's thread, one at a time; its answer
  // reaches the page through the queue, after the call.
  host->setMessageHandler([host, &bridge](const std::string& message) {
    std::string settle = bridge.handle(message);
    if (!settle.empty()) host->dispatch([host, settle] { host->evalScript(settle); });
  });

  bindAll(
      [host, &bridge](const std::string& name, BoundFunction fn) {
        bridge.bind(name, std::move(fn));
        host->addInitScript(Bridge::bindingScript(name));
        return Error();
      },
      [host] { host->dispatch([host] { host->terminate(); }); }, handOver);

  host->setHTML(page);
  host->run();
  return Error();
}

}  // namespace zq
