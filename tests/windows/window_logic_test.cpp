// The WebView2 window's parts that need no web view: sizing for the display's
// DPI, which documents and navigations count as the page, and the work queue.
#include "window_logic_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zq {
namespace {

TEST(WindowSizing, RealWindowGetsAClientAreaOfExactly600By720) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"ZQSizingTest";
  RegisterClassExW(&windowClass);
  HWND window = CreateWindowExW(windowExStyle, L"ZQSizingTest", L"ZQ Support", windowStyle, 0, 0,
                                100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  // Wine without a display (the test runs) makes no windows; on Windows, or
  // under Wine with xvfb-run, this checks the real frame.
  if (window == nullptr) GTEST_SKIP() << "no window can be made here (no display)";
  SIZE frame =
      frameSizeForClient(windowClientSize, windowStyle, windowExStyle, dpiForWindow(window));
  SetWindowPos(window, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER);
  RECT client;
  GetClientRect(window, &client);
  DestroyWindow(window);
  EXPECT_EQ(client.right - client.left, 600);
  EXPECT_EQ(client.bottom - client.top, 720);
}

TEST(WindowSizing, FrameGrowsWithTheDPIWhileTheClientAreaStays) {
  SIZE at100 = frameSizeForClient(windowClientSize, windowStyle, windowExStyle, 96);
  SIZE at150 = frameSizeForClient(windowClientSize, windowStyle, windowExStyle, 144);
  SIZE at200 = frameSizeForClient(windowClientSize, windowStyle, windowExStyle, 192);
  // Only the title bar and border scale: the frame is the client area plus
  // a border that grows with the DPI, never a scaled client area.
  EXPECT_GT(at100.cy, 720);
  EXPECT_GT(at150.cy, at100.cy);
  EXPECT_GT(at200.cy, at150.cy);
  EXPECT_LT(at200.cx, 600 * 2);
  EXPECT_LT(at200.cy, 720 + 200);
}

TEST(WindowSizing, CentresInTheWorkAreaAndKeepsTheTitleBarOnScreen) {
  struct Case {
    const char* name;
    RECT work;
    SIZE frame;
    POINT origin;
  } cases[] = {
      {"full HD", {0, 0, 1920, 1040}, {616, 759}, {652, 140}},
      {"taskbar on the left", {62, 0, 1920, 1080}, {616, 759}, {683, 160}},
      {"primary screen right of the origin", {1920, 0, 3840, 1040}, {616, 759}, {2572, 140}},
      {"too low for the frame", {0, 0, 1366, 728}, {616, 759}, {375, 0}},
      {"too small either way", {0, 40, 500, 600}, {616, 759}, {0, 40}},
  };
  for (const Case& c : cases) {
    POINT origin = centredOrigin(c.work, c.frame);
    EXPECT_EQ(origin.x, c.origin.x) << c.name;
    EXPECT_EQ(origin.y, c.origin.y) << c.name;
  }
}

TEST(WindowSizing, DPIChangeKeepsTheSuggestedCentreWithOurOwnSize) {
  // The system suggests a frame scaled with the DPI; the window keeps its
  // client area in device pixels and the suggestion's centre.
  RECT suggested{1000, 200, 1000 + 924, 200 + 1138};
  SIZE frame{616, 759};
  RECT place = rectForDPIChange(suggested, frame);
  EXPECT_EQ(place.right - place.left, 616);
  EXPECT_EQ(place.bottom - place.top, 759);
  EXPECT_EQ(place.left + 308, 1000 + 462);
  EXPECT_EQ(place.top + 379, 200 + 569);
}

TEST(PageSource, OnlyTheDocumentThatNavigateToStringSet) {
  struct Case {
    const wchar_t* uri;
    bool page;
  } cases[] = {
      {L"about:blank", true},
      {L"about:blank#", true},
      {L"about:blank#top", true},
      {L"data:text/html;charset=utf-8;base64,PGgxPkhpPC9oMT4=", true},
      {L"data:text/html,<p>hi</p>", true},
      {L"DATA:Text/HTML;base64,PA==", true},
      {L"", false},
      {L"about:blankx", false},
      {L"about:srcdoc", false},
      {L"data:text/htmlx,<p>", false},
      {L"data:image/svg+xml;base64,PHN2Zz4=", false},
      {L"data:,text/html", false},
      {L"https://support.example/", false},
      {L"file:///C:/Users/x/page.html", false},
      {L"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPageSource(c.uri), c.page) << std::string(c.uri, c.uri + wcslen(c.uri));
  }
}

TEST(NavigationGuard, LetsThroughExactlyTheLoadsOfTheSetPages) {
  NavigationGuard guard;
  EXPECT_FALSE(guard.allow(L"about:blank")) << "no page set yet";
  guard.expectOwnLoad();
  EXPECT_FALSE(guard.allow(L"https://elsewhere.example/")) << "a foreign address never passes";
  EXPECT_TRUE(guard.allow(L"data:text/html;charset=utf-8;base64,PA=="));
  EXPECT_FALSE(guard.allow(L"data:text/html;charset=utf-8;base64,PA==")) << "one load per page";
  EXPECT_FALSE(guard.allow(L"about:blank"));

  guard.expectOwnLoad();
  guard.expectOwnLoad();
  EXPECT_TRUE(guard.allow(L"about:blank"));
  EXPECT_TRUE(guard.allow(L"about:blank"));
  EXPECT_FALSE(guard.allow(L"about:blank"));

  // A NavigateToString that was refused starts no navigation.
  guard.expectOwnLoad();
  guard.forgetOwnLoad();
  EXPECT_FALSE(guard.allow(L"about:blank"));
}

// A queue whose wake-up message is counted; the test plays the window's
// thread by calling runAll when it likes.
struct CountingQueue {
  std::atomic<int> wakes{0};
  bool wakeWorks = true;
  TaskQueue queue{[this] {
    ++wakes;
    return wakeWorks;
  }};
};

TEST(TaskQueue, OneWakeUpPerBatchAndTheWholeBatchInOrder) {
  CountingQueue q;
  std::vector<int> ran;
  for (int i = 1; i <= 3; ++i) q.queue.push([&ran, i] { ran.push_back(i); });
  EXPECT_EQ(q.wakes, 1);
  EXPECT_TRUE(ran.empty()) << "nothing runs before the message arrives";
  q.queue.runAll();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  q.queue.push([&ran] { ran.push_back(4); });
  EXPECT_EQ(q.wakes, 2) << "an emptied list needs a new message";
  q.queue.runAll();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TaskQueue, TaskQueuedByATaskWaitsForTheNextMessage) {
  CountingQueue q;
  std::vector<std::string> ran;
  q.queue.push([&] {
    ran.push_back("first");
    q.queue.push([&] { ran.push_back("queued by first"); });
  });
  q.queue.push([&] { ran.push_back("second"); });
  q.queue.runAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(q.wakes, 2);
  q.queue.runAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "queued by first"}));
}

TEST(TaskQueue, WindowGoneDropsTheTaskAndTheNextPushTriesAgain) {
  CountingQueue q;
  int ran = 0;
  q.wakeWorks = false;
  q.queue.push([&] { ++ran; });
  q.queue.runAll();
  EXPECT_EQ(ran, 0);
  q.wakeWorks = true;
  q.queue.push([&] { ++ran; });
  EXPECT_EQ(q.wakes, 2) << "a dropped task must not leave the list looking busy";
  q.queue.runAll();
  EXPECT_EQ(ran, 1);
}

TEST(TaskQueue, CloseDropsQueuedAndLaterTasks) {
  CountingQueue q;
  int ran = 0;
  q.queue.push([&] { ++ran; });
  q.queue.close();
  q.queue.push([&] { ++ran; });
  q.queue.runAll();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(q.wakes, 1);
}

TEST(TaskQueue, TasksFromManyThreadsEachRunOnceInTheirThreadsOrder) {
  CountingQueue q;
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  std::vector<std::vector<int>> seen(threads);
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) q.queue.push([&seen, t, i] { seen[t].push_back(i); });
      ++done;
    });
  }
  // The window's thread: runs whatever has arrived until every producer is
  // through and the list is drained.
  while (done < threads) q.queue.runAll();
  q.queue.runAll();
  for (auto& producer : producers) producer.join();
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(perThread)) << "thread " << t;
    for (int i = 0; i < perThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

}  // namespace
}  // namespace zq
