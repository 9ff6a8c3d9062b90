#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "own_processes.h"
#include "settings.h"

namespace zq {
namespace {

// A folder and paths in the platform's own form.
std::string at(const std::string& unixPath) {
  if (!onWindows) return unixPath;
  std::string path = "C:" + unixPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

const std::string work = at("/home/klant/RIReravir");
const std::string sep = onWindows ? "\\" : "/";

struct OwnCase {
  const char* name;
  std::vector<ProcessEntry> running;
  std::vector<StartedProcess> launched;
  std::vector<std::uint32_t> own;
};

void PrintTo(const OwnCase& c, std::ostream* out) { *out << c.name; }

class OwnTest : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnTest, PicksWhatThisRunStarted) {
  const OwnCase& c = GetParam();
  EXPECT_EQ(ownProcesses(c.running, c.launched, work), c.own);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnTest,
    ::testing::Values(
        // The portable packer (10) started its unpacked copy (11) and ended;
        // the copy started a helper (12). The installed service (20, 21) and
        // the customer's own copy (30) are no part of it.
        OwnCase{"PackerGoneItsCopyAndHelpers",
                {{11, 10, 105, at("/home/klant/AppData/rustdesk/rustdesk.exe")},
                 {12, 11, 110, at("/home/klant/AppData/rustdesk/rustdesk.exe")},
                 {20, 1, 5, at("/opt/RustDesk/rustdesk.exe")},
                 {21, 20, 6, at("/opt/RustDesk/rustdesk.exe")},
                 {30, 1, 50, at("/home/klant/Downloads/rustdesk.exe")}},
                {{10, 100}},
                {11, 12}},
        OwnCase{"WhatRunsFromTheWorkingFolder",
                {{40, 1, 7, work + sep + "rustdesk"}, {41, 40, 8, at("/tmp/.mount_rust/rustdesk")}},
                {},
                {40, 41}},
        // Only the folder itself counts, not a folder whose name starts alike.
        OwnCase{"ALookAlikeFolder",
                {{50, 1, 7, work + "-oud" + sep + "rustdesk"}, {51, 1, 7, work}},
                {},
                {}},
        // Ids are used again: a process with the launched id but another start
        // time is a stranger, and so is a child that the stranger started.
        OwnCase{"ReusedIDs",
                {{10, 1, 300, at("/usr/bin/vreemd")},
                 {60, 10, 310, at("/usr/bin/kind-van-vreemd")},
                 {61, 10, 200, at("/home/klant/AppData/rustdesk/rustdesk.exe")}},
                {{10, 100}},
                {61}},
        // A process older than the one that would be its parent is not its child.
        OwnCase{"OlderThanItsParent", {{70, 10, 90, at("/x/rustdesk")}}, {{10, 100}}, {}},
        OwnCase{"LaunchedStillRunning",
                {{10, 1, 100, ""}, {80, 10, 120, ""}, {81, 80, 130, ""}},
                {{10, 100}},
                {10, 80, 81}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathInside, NamesOnlyFilesWithinTheFolder) {
  EXPECT_TRUE(pathInside(work + sep + "rustdesk", work));
  EXPECT_TRUE(pathInside(work + sep + "rustdesk", work + sep));
  EXPECT_TRUE(pathInside(work + sep + "a" + sep + "b", work));
  EXPECT_FALSE(pathInside(work, work));
  EXPECT_FALSE(pathInside(work + sep, work));
  EXPECT_FALSE(pathInside(work + "x" + sep + "rustdesk", work));
  EXPECT_FALSE(pathInside(at("/rustdesk"), ""));
  // Windows ignores the case of letters and takes either separator.
  EXPECT_EQ(pathInside(at("/HOME/klant/rireravir/rustdesk.exe"), work), onWindows);
  EXPECT_EQ(pathInside("C:/home/klant/RIReravir/rustdesk.exe", work), onWindows);
}

}  // namespace
}  // namespace zq
