// The bridge and the window as the page sees them: a real WebKitGTK window
// (under Xvfb), the real runUI and the five real functions. The test page
// reports what it saw through zqOpen, to an address under the support site,
// which the fake desktop records; then it calls zqClose.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app_dir.h"
#include "fakes.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "prepare.h"
#include "settings.h"
#include "state.h"
#include "support_links.h"
#include "window_host.h"

namespace zq {
namespace {

using Json = nlohmann::json;

// The address lies under the support site so that zqOpen passes it on; the page's findings follow
// the "#" as percent-encoded JSON, which report() looks for by this same prefix.
const std::string reportPrefix = std::string(supportBase) + "/report#";

const std::string bridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title></head><body>
<a id="away" href="https://elders.invalid/">weg</a>
<script>
const firstStatement = typeof window.zqStatus;
const REPORT = "@REPORT@";
function outcome(p) {
  return Promise.resolve().then(() => p()).then(
    (value) => ({ ok: true, value: value === undefined ? "undefined" : value }),
    (reason) => ({ ok: false, reason: String(reason) }));
}
(async () => {
  const r = { firstStatement };
  r.status = await outcome(() => zqStatus());
  r.openOutside = await outcome(() => zqOpen("https://elders.invalid/support"));
  r.openNoArgument = await outcome(() => zqOpen());
  r.openTwoArguments = await outcome(() => zqOpen("a", "b"));
  r.manualNumber = await outcome(() => zqManualID(123456));
  r.manualUndefined = await outcome(() => zqManualID(undefined));
  r.manualShort = await outcome(() => zqManualID("12"));
  r.logPath = await outcome(() => zqLogPath());
  r.logPathExtra = await outcome(() => zqLogPath(1));
  r.unbound = await outcome(() => window.__zqBridge.call("zqNope", ["x"]));
  r.text = await outcome(() => zqManualID("<\\/script>\u2028\u2029\"\\"));
  // Started together, settled in the order made.
  const order = [];
  await Promise.all([1, 2, 3, 4, 5, 6].map((i) =>
    (i % 2 ? zqStatus() : zqLogPath()).then(() => order.push(i))));
  r.order = order;
  // The view stays on the page and opens no window.
  r.windowOpen = String(window.open("https://elders.invalid/new"));
  document.getElementById("away").click();
  location.href = "https://elders.invalid/elsewhere";
  await new Promise((resolve) => setTimeout(resolve, 300));
  r.stillHere = location.href;
  await zqOpen(REPORT + encodeURIComponent(JSON.stringify(r)));
  zqClose();
  zqClose();
})();
</script></body></html>)HTML";

// runUI blocks the test until the window closes, so a page that never calls zqClose can be stopped
// only from within the GTK loop. The watchdog timer does that, and timedOut tells such an end from
// a normal one.
class WindowTest : public testing::SeamsTest {
 protected:
  WindowTest() {
    state().setStart("linux", supportURL(""));
    // Nothing here may hang the suite: give up after a minute.
    watchdog = g_timeout_add_seconds(60, onWatchdog, this);
  }
  ~WindowTest() override {
    // An id of 0 means the timer has already fired and is gone; GLib complains when asked to
    // remove a source that no longer exists.
    if (watchdog != 0) g_source_remove(watchdog);
  }

  static gboolean onWatchdog(gpointer self) {
    static_cast<WindowTest*>(self)->timedOut = true;
    static_cast<WindowTest*>(self)->watchdog = 0;
    closeAllWindows();
    return G_SOURCE_REMOVE;
  }
  // As the close button does: the window manager asks the window to close.
  static void closeAllWindows() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
    // Frees the list itself; the windows in it still belong to GTK.
    g_list_free(windows);
  }

  // Finds the first recorded browser call with the report prefix and decodes the rest:
  // "%7B%22a%22%3A1%7D" becomes {"a":1}. A bad escape gives a null text and bad JSON a discarded
  // value, since parsing is told not to throw. Neither is an object, nor is the null returned when
  // no call matches, so the test's is_object check catches all three.
  Json report() {
    for (const std::string& call : fakeDesktop.calls()) {
      std::string prefix = "browser " + reportPrefix;
      if (call.rfind(prefix, 0) == 0) {
        char* text = g_uri_unescape_string(call.substr(prefix.size()).c_str(), nullptr);
        Json parsed = Json::parse(text != nullptr ? text : "", nullptr, false);
        g_free(text);
        return parsed;
      }
    }
    return Json();
  }

  guint watchdog = 0;
  bool timedOut = false;
};

// These two build the same shapes as outcome() in the page, so a whole result can be compared at
// once.
Json resolved(const Json& value) { return {{"ok", true}, {"value", value}}; }
Json rejected(const std::string& reason) { return {{"ok", false}, {"reason", reason}}; }

TEST_F(WindowTest, TheFiveFunctionsAsThePageSeesThem) {
  std::string page = bridgePage;
  // 8 is the length of "@REPORT@". The marker has to be in the page, as replace throws when find
  // comes back with npos.
  page.replace(page.find("@REPORT@"), 8, reportPrefix);
  Error result = runUI(makeWindowFactory(), page, HandOver{});
  ASSERT_FALSE(timedOut) << "the page never closed the window";
  EXPECT_FALSE(result) << result.message();

  Json r = report();
  ASSERT_TRUE(r.is_object()) << "no report; desktop calls: " << fakeDesktop.calls().size();
  // The wording comes from the JSON library and is compared exactly, so a library version that
  // words it differently breaks these checks.
  const std::string typeError = "[json.exception.type_error.302] type must be string, but is ";
  EXPECT_EQ(r["firstStatement"], "function");
  EXPECT_EQ(r["status"], resolved(Json(state().snapshot())));
  // A refused address still resolves, with null; that nothing was opened shows in the count of
  // desktop calls at the end.
  EXPECT_EQ(r["openOutside"], resolved(nullptr));
  EXPECT_EQ(r["openNoArgument"], rejected("function arguments mismatch"));
  EXPECT_EQ(r["openTwoArguments"], rejected("function arguments mismatch"));
  EXPECT_EQ(r["manualNumber"], rejected(typeError + "number"));
  // JSON has no undefined, so the argument reaches the native side as null.
  EXPECT_EQ(r["manualUndefined"], rejected(typeError + "null"));
  EXPECT_EQ(r["manualShort"], resolved(false));
  EXPECT_EQ(r["logPath"], resolved(logPath()));
  EXPECT_EQ(r["logPathExtra"], rejected("function arguments mismatch"));
  EXPECT_EQ(r["unbound"], resolved(nullptr));
  // false rather than a type error shows that the quotes, line separators and closing tag still
  // arrived as one string.
  EXPECT_EQ(r["text"], resolved(false));
  // Odd numbers call zqStatus and even ones zqLogPath, so the order has to hold across different
  // functions too.
  EXPECT_EQ(r["order"], Json({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r["windowOpen"], "null");
  // The page is still at its starting address after both the link click and the assignment to
  // location.href.
  EXPECT_EQ(r["stillHere"], "about:blank");

  // Only the report reached the browser: nothing outside the support site opened.
  ASSERT_EQ(fakeDesktop.calls().size(), 1u);
  // The web view keeps its data in the working folder.
  EXPECT_TRUE(std::filesystem::exists(fsPath(joinPath(appDir(), "webview"))));
}

TEST_F(WindowTest, TheCloseButtonEndsTheLoop) {
  // Runs once the loop is up.
  g_idle_add(
      [](gpointer) -> gboolean {
        WindowTest::closeAllWindows();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  Error result = runUI(makeWindowFactory(), "<!doctype html><p>open</p>", HandOver{});
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(result) << result.message();
  EXPECT_TRUE(fakeDesktop.calls().empty());
}

}  // namespace
}  // namespace zq
