/*
 * Tests the functions that the page can call and the window loop that serves them, without a real
 * web view. bindAll is first tried directly with a collecting binder; after that runUI gets a
 * window factory, once returning null and once a FakeWindow. That window feeds batches of JSON
 * messages from a WindowRecord to the handler, runs the tasks queued meanwhile and records each
 * script it is given. The record belongs to the test, so it can still be checked after runUI has
 * returned.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app_dir.h"
#include "bridge.h"
#include "fakes.h"
#include "log.h"
#include "paths.h"
#include "settings.h"
#include "state.h"
#include "support_links.h"
#include "ui_bind.h"
#include "window_host.h"

namespace zq {
namespace {

// What the window saw; it outlives the window, which runUI destroys.
struct WindowRecord {
  std::vector<std::string> initScripts, evaluated;
  std::string page;
  // Each batch arrives inside the loop, then the tasks queued meanwhile run.
  std::deque<std::vector<std::string>> incoming;
  // Set when the handler evaluates a script before it returns; answers that go through dispatch()
  // leave it false.
  bool answeredWithinCall = false;
  bool ended = false;
  bool destroyed = false;
  int runs = 0;
};

// A window that plays the page's side from a WindowRecord.
class FakeWindow final : public WindowHost {
 public:
  explicit FakeWindow(WindowRecord& record) : r(record) {}
  ~FakeWindow() override { r.destroyed = true; }
  void addInitScript(const std::string& script) override { r.initScripts.push_back(script); }
  void setMessageHandler(std::function<void(const std::string&)> h) override { handler = h; }
  void evalScript(const std::string& script) override { r.evaluated.push_back(script); }
  void setHTML(const std::string& html) override { r.page = html; }
  void run() override {
    ++r.runs;
    // The end is checked between batches only, so messages that share a batch with the closing one
    // are still delivered. Running out of batches also ends the loop, which keeps a test from
    // hanging if terminate() is never called.
    while (!r.ended && !r.incoming.empty()) {
      for (const std::string& message : r.incoming.front()) {
        std::size_t before = r.evaluated.size();
        if (handler) handler(message);
        if (r.evaluated.size() != before) r.answeredWithinCall = true;
      }
      r.incoming.pop_front();
      while (!queue.empty()) {
        // Taken off the queue before it runs, because a task may dispatch another one; that one
        // still runs in this same round.
        auto task = std::move(queue.front());
        queue.pop_front();
        task();
      }
    }
  }
  void dispatch(std::function<void()> task) override { queue.push_back(std::move(task)); }
  void terminate() override { r.ended = true; }

 private:
  WindowRecord& r;
  std::function<void(const std::string&)> handler;
  std::deque<std::function<void()>> queue;
};

std::string call(int seq, const std::string& name, const Json& args = Json::array()) {
  return Json{{"seq", seq}, {"name", name}, {"args", args}}.dump();
}

// The value a settle script resolves or rejects with.
Json settledValue(const std::string& script) {
  // The value starts after the second comma, so commas inside it do no harm, and the last two
  // characters, ");", are cut off. In "window.__zqBridge.settle(3,true,null);" the second comma is
  // at 31 of 38 characters, which leaves 38 - 31 - 3 = 4 characters from 32 on: "null". Text that
  // is no JSON gives a discarded value instead of an exception.
  std::size_t first = script.find(',');
  std::size_t second = script.find(',', first + 1);
  return Json::parse(script.substr(second + 1, script.size() - second - 3), nullptr, false);
}

class UITest : public testing::SeamsTest {};

TEST_F(UITest, BindAllBindsTheFiveFunctionsInOrder) {
  std::vector<std::string> names;
  std::map<std::string, BoundFunction> bound;
  int closes = 0;
  bindAll(
      [&](const std::string& name, BoundFunction fn) {
        names.push_back(name);
        bound[name] = std::move(fn);
        // An error from one binding must not stop the others: all five names are still expected
        // below.
        return Error("ignored");
      },
      [&] { ++closes; }, HandOver{});
  EXPECT_EQ(names,
            (std::vector<std::string>{"zqStatus", "zqOpen", "zqManualID", "zqLogPath", "zqClose"}));

  state().setStart("windows", supportURL(""));
  BridgeResult status = bound["zqStatus"](Json::array());
  EXPECT_EQ(status.value, Json(state().snapshot()));
  EXPECT_EQ(status.value.size(), 9u);

  // Only pages under the support site open; either way the page gets null.
  EXPECT_TRUE(bound["zqOpen"]({"https://elders.example/support"}).value.is_null());
  EXPECT_TRUE(bound["zqOpen"]({supportURL("123456789")}).value.is_null());
  EXPECT_EQ(fakeDesktop.calls(), (std::vector<std::string>{"browser " + supportURL("123456789")}));
  // A missing argument is an error, unlike a refused address, which quietly gives null.
  EXPECT_EQ(bound["zqOpen"](Json::array()).error.message(), "function arguments mismatch");

  EXPECT_EQ(bound["zqManualID"]({"1234"}).value, false);
  EXPECT_EQ(bound["zqLogPath"](Json::array()).value, logPath());
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(bound["zqClose"](Json::array()).value.is_null());
  EXPECT_EQ(closes, 1);
}

TEST_F(UITest, NoWindowMeansNoWebView) {
  std::string dataDir;
  // A factory without a window to give returns null, and runUI must report that as an error rather
  // than use the pointer. The folder is recorded on the way, so it can be checked as well.
  Error result = runUI(
      [&](const std::string& dir) {
        dataDir = dir;
        return std::unique_ptr<WindowHost>();
      },
      "<p>pagina</p>", HandOver{});
  EXPECT_EQ(result.message(), "WebView2 is niet beschikbaar");
  EXPECT_EQ(dataDir, joinPath(appDir(), "webview"));
}

TEST_F(UITest, TheWindowServesThePageUntilZqClose) {
  state().setStart("windows", supportURL(""));
  WindowRecord seen;
  // Four batches: a plain call; one with a missing argument, an unknown name and a good call; two
  // closes together; and a call that comes too late. The sequence numbers tie each answer to its
  // call.
  seen.incoming = {{call(1, "zqStatus")},
                   {call(2, "zqOpen"), call(3, "zqWhatever", {"x"}), call(4, "zqLogPath")},
                   {call(5, "zqClose"), call(6, "zqClose")},
                   {call(7, "zqStatus")}};
  Error result = runUI(
      [&](const std::string&) -> std::unique_ptr<WindowHost> {
        return std::make_unique<FakeWindow>(seen);
      },
      "<p>pagina</p>", HandOver{});
  EXPECT_FALSE(result);

  // The machinery first, then one function per name, all before the page.
  ASSERT_EQ(seen.initScripts.size(), 6u);
  EXPECT_EQ(seen.initScripts[0], Bridge::runtimeScript());
  const char* names[] = {"zqStatus", "zqOpen", "zqManualID", "zqLogPath", "zqClose"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen.initScripts[i + 1], Bridge::bindingScript(names[i]));
  EXPECT_EQ(seen.page, "<p>pagina</p>");
  EXPECT_EQ(seen.runs, 1);
  EXPECT_TRUE(seen.destroyed);

  // Each answer is queued, not given within the call; the second zqClose
  // arrives before the first has ended the loop and changes nothing, and
  // nothing after the end is served.
  ASSERT_EQ(seen.evaluated.size(), 6u);
  EXPECT_EQ(settledValue(seen.evaluated[0]), Json(state().snapshot()));
  EXPECT_EQ(seen.evaluated[1].rfind("window.__zqBridge.settle(2,false,", 0), 0u);
  EXPECT_EQ(settledValue(seen.evaluated[1]), "function arguments mismatch");
  EXPECT_EQ(seen.evaluated[2], "window.__zqBridge.settle(3,true,null);");
  EXPECT_EQ(settledValue(seen.evaluated[3]), logPath());
  EXPECT_FALSE(seen.answeredWithinCall);
  EXPECT_TRUE(seen.ended);
  // The batch left over is the one with call 7, never taken because the loop had ended.
  EXPECT_EQ(seen.incoming.size(), 1u);
  // Call 2 carried no address, so it must fail before anything reaches the browser.
  EXPECT_TRUE(fakeDesktop.calls().empty());
}

}  // namespace
}  // namespace zq
