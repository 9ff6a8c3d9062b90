/*
 * Connects the page's script calls to the state record, the support links, the log path and the ID
 * hand-over.
 */
#include "ui_bind.h"

#include "log.h"
#include "prepare.h"
#include "state.h"
#include "support_links.h"

namespace zq {

// The lambdas capture handOver and close by value, so they do not depend on the caller's
// references after this returns.
void bindAll(const BindOperation& bind, const std::function<void()>& close,
             const HandOver& handOver) {
  (void)bind("zqStatus", bridgeFunction([]() -> Snapshot { return state().snapshot(); }));
  (void)bind("zqOpen", bridgeFunction([](const std::string& url) { openSupportPage(url); }));
  (void)bind("zqManualID", bridgeFunction([handOver](const std::string& typed) {
               return submitManualID(handOver, typed);
             }));
  (void)bind("zqLogPath", bridgeFunction([]() -> std::string { return logPath(); }));
  (void)bind("zqClose", bridgeFunction([close]() { close(); }));
}

}  // namespace zq
