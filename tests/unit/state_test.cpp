/*
 * Tests the program's shared state through its setters, reading results back with snapshot() or
 * from the captured log. They pin down that a snapshot is an independent copy, that a repeated
 * remote status leaves no log line, and that an update touching several keys becomes visible as a
 * whole, even while another thread is writing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes.h"
#include "state.h"

namespace zq {
namespace {

using StateTest = testing::SeamsTest;

TEST_F(StateTest, SnapshotHasNineKeysAndIsACopy) {
  state().setStart("windows", "https://x/support?bron=assistent#meekijken");
  Snapshot first = state().snapshot();
  EXPECT_EQ(first, (Snapshot{{"step", "starting"},
                             {"id", ""},
                             {"error", ""},
                             {"continue", ""},
                             {"manual", "https://x/support?bron=assistent#meekijken"},
                             {"os", "windows"},
                             {"remote", ""},
                             {"closed", ""},
                             {"server", ""}}));

  state().setServerCheck("wrong_key");
  EXPECT_EQ(state().snapshot().at("server"), "wrong_key");
  state().setReady("123456789");
  EXPECT_EQ(first.at("step"), "starting");
  EXPECT_EQ(state().snapshot().at("step"), "ready");
}

TEST_F(StateTest, RemoteStatusIsLoggedOnlyWhenItChanges) {
  state().setPaired("ready");  // the compound update itself logs nothing
  state().setRemoteStatus("ready");
  state().setRemoteStatus("connected");
  state().setRemoteStatus("connected");
  // Clearing the status counts as a change and logs an empty one, whereas the first "ready" above
  // repeats what setPaired stored.
  state().setRemoteStatus("");
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"status: connected", "status: "}));
  EXPECT_EQ(state().snapshot().at("remote"), "");
}

TEST_F(StateTest, CompoundUpdatesAreNeverSeenHalfDone) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      state().setError("kapot");
      state().beginPairing("111111");
      state().setReady("2222222");
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // The two ids differ, so a value left over from the other update would show under the wrong
    // step. A step outside these three, as may be seen before the writer's first update, is passed
    // over.
    Snapshot s = state().snapshot();
    const std::string& step = s.at("step");
    if (step == "pairing") {
      ASSERT_EQ(s.at("id"), "111111");
      ASSERT_EQ(s.at("error"), "");
    } else if (step == "ready") {
      ASSERT_EQ(s.at("id"), "2222222");
      ASSERT_NE(s.at("continue").find("rustdesk_id=2222222"), std::string::npos);
      ASSERT_EQ(s.at("error"), "");
    } else if (step == "error") {
      ASSERT_EQ(s.at("error"), "kapot");
    }
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace zq
