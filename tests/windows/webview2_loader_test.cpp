// The WebView2 loader linked from the SDK's static library, with the pieces
// of Microsoft's runtime it needs, and the window factory on a machine
// without the WebView2 runtime (Wine has none).
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "fakes.h"
#include "msvc_runtime_windows.h"
#include "platform.h"
#include "prepare.h"

namespace zq {
namespace {

TEST(MSVCRuntime, FunctionStaticIsInitialisedOnceAndThenSkipped) {
  int guard = 0;
  // What the compiler emits around a function-local static's initialiser.
  auto enter = [&guard] {
    bool mine = false;
    if (guard > msvcThreadEpoch()) {
      _Init_thread_header(&guard);
      if (guard == -1) {
        mine = true;
        _Init_thread_footer(&guard);
      }
    }
    return mine;
  };
  EXPECT_TRUE(enter()) << "the first caller initialises";
  EXPECT_GT(guard, INT_MIN);
  EXPECT_EQ(msvcThreadEpoch(), guard) << "this thread has seen the epoch it finished in";
  EXPECT_FALSE(enter());

  // Another thread starts from the template's epoch, takes the slow path once
  // and finds the static finished.
  int firstEpoch = 1;
  bool initialisedAgain = true;
  std::thread other([&] {
    firstEpoch = msvcThreadEpoch();
    initialisedAgain = enter();
  });
  other.join();
  EXPECT_EQ(firstEpoch, INT_MIN) << "the thread's TLS copy is read at the wrong offset";
  EXPECT_FALSE(initialisedAgain);
}

TEST(MSVCRuntime, AbortedInitialisationIsTakenUpByTheNextCaller) {
  int guard = 0;
  _Init_thread_header(&guard);
  ASSERT_EQ(guard, -1);
  _Init_thread_abort(&guard);
  EXPECT_EQ(guard, 0);
  _Init_thread_header(&guard);
  EXPECT_EQ(guard, -1);
  _Init_thread_footer(&guard);
  EXPECT_GT(guard, INT_MIN);
}

TEST(MSVCRuntime, StackCookieIsChosenPerProcess) {
  EXPECT_NE(__security_cookie, 0x00002B992DDFA232ULL);
  EXPECT_EQ(__security_cookie >> 48, 0u);
  __security_check_cookie(__security_cookie);  // returns: the frame is intact
}

class NoWebView2 : public testing::SeamsTest {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }
};

BOOL CALLBACK countWindow(HWND, LPARAM count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

TEST_F(NoWebView2, RunUIReportsItAndLeavesNothingBehind) {
  Error result = runUI(makeWindowFactory(), "<!doctype html><p>ZQ</p>", HandOver{});
  EXPECT_EQ(result.message(), "WebView2 is niet beschikbaar");
  EXPECT_TRUE(fakeDesktop.calls().empty());

  int windows = 0;
  EnumThreadWindows(GetCurrentThreadId(), countWindow, reinterpret_cast<LPARAM>(&windows));
  EXPECT_EQ(windows, 0) << "no frame may stay on screen";
  // A quit message left behind would close the warning box that follows.
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

}  // namespace
}  // namespace zq
