/*
 * Writes lines with logf and reads the file at logPath back, either raw or through logMessages,
 * which gives the messages without their time stamps. The path follows from the fake desktop's
 * folders, so a test that changes these moves the log. Covered are the form of a line, the rights
 * on new files, the choice of folder, the escaping of outside text, a log that cannot be opened
 * and two threads writing at once.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <thread>

#include "fakes.h"
#include "log.h"
#include "paths.h"
#include "settings.h"

#if !ZQ_BUILD_WINDOWS
#include <sys/stat.h>
#endif

namespace zq {
namespace {

using LogTest = testing::SeamsTest;

TEST_F(LogTest, LineHasLocalTimeMessageAndLineFeed) {
  logf("poging %d: %s %v %v %v", 3, "tekst", true, false, Error("netwerk weg"));
  std::string text = readFile(logPath());
  // FullMatch covers the whole file, so a second line or a missing line feed fails too.
  EXPECT_TRUE(re2::RE2::FullMatch(
      text, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d poging 3: tekst true false netwerk weg\n)"))
      << text;
}

#if !ZQ_BUILD_WINDOWS
TEST_F(LogTest, NewFoldersAndFileAreWritableByTheOwnerOnly) {
  // A umask of 002 would let the group write; the log's modes are 0755 and 0644.
  namespace fs = std::filesystem;
  fakeDesktop.localData = path("new/local");
  // The mask holds for the whole process, so it is put back right after the write. With 002, the
  // usual 0777 and 0666 would come out as 0775 and 0664.
  mode_t saved = ::umask(002);
  logf("eerste regel");
  ::umask(saved);
  for (const std::string& folder : {path("new"), path("new/local"), path("new/local/RIReravir")}) {
    EXPECT_EQ(fs::status(fsPath(folder)).permissions(), fs::perms(0755)) << folder;
  }
  EXPECT_EQ(fs::status(fsPath(logPath())).permissions(), fs::perms(0644));
}
#endif

TEST_F(LogTest, WorkingFolderTakesTheFirstNonEmptyCandidate) {
  struct Case {
    std::string local, temp, want;
  };
  const std::string sep(1, pathSeparator);
  for (const Case& c : {Case{"L", "T", "L" + sep + "RIReravir" + sep + "rireravir.log"},
                        Case{"", "T", "T" + sep + "RIReravir" + sep + "rireravir.log"},
                        Case{"", "", "RIReravir" + sep + "rireravir.log"}}) {
    fakeDesktop.localData = c.local;
    fakeDesktop.temp = c.temp;
    EXPECT_EQ(logPath(), c.want);
  }
}

TEST_F(LogTest, AppendsBelowEarlierRuns) {
  writeFile(logPath(), "2020-01-01 00:00:00 eerdere run\n");
  logf("regel %s", "een");
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"eerdere run", "regel een"}));
}

// A server's status or code, or any other outside text, cannot start a line.
TEST_F(LogTest, OutsideTextStaysOnOneLine) {
  struct Case {
    std::string text, logged;
  };
  // Control characters come out as escapes, and each byte that is not valid UTF-8 as U+FFFD. The
  // NUL case passes its length, 10, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"x\n2026-01-01 10:00:00 ID gevonden (9 cijfers)",
       "x\\n2026-01-01 10:00:00 ID gevonden (9 cijfers)"},
      {"a\r\nb\rc\td", "a\\r\\nb\\rc\\td"},
      {std::string("nul\0\x01\x1b[2J\x7f", 10), "nul\\x00\\x01\\x1b[2J\\x7f"},
      {"next\xC2\x85line \xC2\x9b", "next\\u0085line \\u009b"},
      {"line\xE2\x80\xA8separator\xE2\x80\xA9paragraph", "line\\u2028separator\\u2029paragraph"},
      {"broken \xE2\x80 \xFF", "broken \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"kept: \xC2\xA0\xE2\x80\xA6 \\n \xF0\x9F\x98\x80 \xE2\x80\xAA",
       "kept: \xC2\xA0\xE2\x80\xA6 \\n \xF0\x9F\x98\x80 \xE2\x80\xAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    std::filesystem::remove(fsPath(logPath()));
    logf("status: %s", c.text);
    const std::string text = readFile(logPath());
    // The stamp takes 20 characters: 10 for the date, 8 for the time and 2 spaces.
    EXPECT_EQ(text.substr(20), "status: " + c.logged + "\n");
  }
}

TEST_F(LogTest, UnopenableLogIsSilentlyLost) {
  std::filesystem::create_directories(fsPath(logPath()));  // a folder where the file should be
  logf("verloren");
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(logPath())));
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  auto writer = [](const char* who) {
    for (int i = 0; i < 200; ++i) logf("%s regel %d", who, i);
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  std::vector<std::string> lines = logMessages();
  ASSERT_EQ(lines.size(), 400u);
  // Each line must be the next one of a or of b, which proves whole lines and the order within
  // each thread, while the threads may interleave freely.
  int nextA = 0, nextB = 0;
  for (const std::string& line : lines) {
    if (line == "a regel " + std::to_string(nextA)) {
      ++nextA;
    } else {
      ASSERT_EQ(line, "b regel " + std::to_string(nextB));
      ++nextB;
    }
  }
}

}  // namespace
}  // namespace zq
