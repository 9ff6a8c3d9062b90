/*
 * Runs the writer of the RustDesk settings on real files in a test folder and compares the
 * resulting text, permissions and folder contents. A write reads the old text, merges the server
 * lines into it, puts the result in a temporary file beside the target and replaces the target
 * with that, falling back to writing in place when replacing fails. The tests steer this through
 * the fake desktop, which supplies the folder and can refuse a replace, and the fake clock, which
 * records the pauses. The shared text constants are the exact lines the writer must produce.
 */
#include "server_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config_file.h"
#include "fakes.h"
#include "odd_files.h"
#include "paths.h"
#include "settings.h"

#if !ZQ_BUILD_WINDOWS
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zq {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string H(serverHost);
const std::string K(serverKey);
// The writer's exact spelling, spaces and single quotes included. A line with the right value in
// another form is rewritten to this.
const std::string crs = "custom-rendezvous-server = '" + H + "'";
const std::string relay = "relay-server = '" + H + "'";
const std::string key = "key = '" + K + "'";

// Ends every line with a line feed, the last one too, which is how the writer must leave a file.
std::string lines(std::initializer_list<std::string> each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

// The whole file when there was nothing to keep. It is built at start-up from the constants above,
// so it must stay below them.
const std::string fourLines = lines({"[options]", crs, relay, key});

class ServerConfigTest : public testing::SeamsTest {
 protected:
  std::string target() const { return joinPath(fakeDesktop.configDir, "RustDesk2.toml"); }
  // Shows whether a temporary file stayed behind. The order of a directory listing is not fixed,
  // so the result can only be compared as it stands when one entry is expected.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fsPath(fakeDesktop.configDir))) {
      names.push_back(utf8Path(entry.path().filename()));
    }
    return names;
  }
};

struct MergeCase {
  std::string name;
  // False means there is no file at all, which is not the same as an empty one; before is then not
  // used.
  bool exists;
  std::string before, after;
};

// Each case is written twice: the first run must give the expected text, and the second must find
// nothing left to do.
TEST_F(ServerConfigTest, MergesAndASecondRunChangesNothing) {
  // The rules behind the results: the first line with a known key is replaced where it stands,
  // repeats go, and missing keys are added at the end of the first [options] section, before its
  // trailing blank lines. In the case with quoted keys, "key" and relay-server keep their places,
  // the second key line goes, the server line is added after them, and the one in the second
  // [options] is dropped. A rendezvous_server line goes everywhere except inside [options].
  const MergeCase cases[] = {
      {"no file", false, "", fourLines},
      {"empty file", true, "", fourLines},
      {"top-level server line and a later section", true,
       lines({"rendezvous_server = 'old-host'", "alpha = 1", "", "[options]", "some-option = 'Y'",
              "custom-rendezvous-server = 'old-host'", "", "[other]", "beta = 2"}),
       lines({"alpha = 1", "", "[options]", "some-option = 'Y'", crs, relay, key, "", "[other]",
              "beta = 2"})},
      {"quoted and repeated keys, second options section", true,
       lines({"[options]", "\"key\" = \"abc\"", "relay-server = 'r'", "key = 'b'", "[options]",
              "custom-rendezvous-server = 'c'", "gamma = 3"}),
       lines({"[options]", key, relay, crs, "[options]", "gamma = 3"})},
      {"no options section, blank lines at start and end", true,
       lines({"", "alpha = 1", "[misc]", "delta = ''", "   ", ""}),
       lines({"alpha = 1", "[misc]", "delta = ''", "", "[options]", crs, relay, key})},
      {"already the result", true, fourLines, fourLines},
      {"CR LF line ends", true, "[options]\r\n" + crs + "\r\n" + relay + "\r\n" + key + "\r\n",
       fourLines},
      {"no final line feed", true, "[options]\n" + crs + "\n" + relay + "\n" + key, fourLines},
      {"CR before CR LF", true, "[options]\r\r\nz = 1\r",
       lines({"[options]", "z = 1", crs, relay, key})},
      {"right values, other quotes and spacing", true,
       lines({"[options]", "  custom-rendezvous-server=\"" + H + "\"",
              "relay-server  =  '" + H + "'", "\tkey = '" + K + "'"}),
       fourLines},
      {"value holding '='", true, lines({"[options]", "key = 'abc=def=='", "x = 'a=b'"}),
       lines({"[options]", key, "x = 'a=b'", crs, relay})},
      {"lines without '=', other keys and comments stay", true,
       lines({"[options]", "# comment", "just words", "keyboard = 'nl'", "'key'"}),
       lines(
           {"[options]", "# comment", "just words", "keyboard = 'nl'", "'key'", crs, relay, key})},
      {"rendezvous_server inside options stays, elsewhere goes", true,
       lines({"rendezvous_servers = ['a']", "[options]", "rendezvous_server = 'in'", "[misc]",
              "  rendezvous_server = 'out'", "other = 1"}),
       lines({"[options]", "rendezvous_server = 'in'", crs, relay, key, "[misc]", "other = 1"})},
      // A second [options] would make RustDesk refuse the whole file.
      {"options header with a comment", true,
       lines({"[options] # mine", "relay-server = 'r'", "[x]"}),
       lines({"[options] # mine", relay, crs, key, "[x]"})},
      {"options header with blanks inside, quoted", true, lines({"[ \"options\" ]\t#", "a = 1"}),
       lines({"[ \"options\" ]\t#", "a = 1", crs, relay, key})},
      {"not the options header", true, lines({"[[options]]", "[options] x", "[options.sub] # c"}),
       lines(
           {"[[options]]", "[options] x", "[options.sub] # c", "", "[options]", crs, relay, key})},
      {"header with blanks around, dotted sub-table", true,
       lines({"  [options]  ", "a = 1", "[options.sub]", "key = 'x'"}),
       lines({"  [options]  ", "a = 1", crs, relay, key, "[options.sub]", "key = 'x'"})},
      {"blank-only lines at the end of options come back empty", true,
       "[options]\na = 1\n  \n\t\n[next]\nb = 2\n",
       lines({"[options]", "a = 1", crs, relay, key, "", "", "[next]", "b = 2"})},
      {"options header as the last line", true, "x = 1\n[options]",
       lines({"x = 1", "[options]", crs, relay, key})},
      {"Unicode white space around a key", true,
       lines({"[options]", "\xC2\xA0key\xE3\x80\x80= 'x'"}), lines({"[options]", key, crs, relay})},
      {"only blank lines", true, " \n\t\n\n", fourLines},
      // Not a second [options]: RustDesk's reader might refuse the file whole.
      {"byte-order mark before the options header", true, "\xEF\xBB\xBF[options]\nalpha = 1\n",
       lines({"[options]", "alpha = 1", crs, relay, key})},
      {"byte-order mark alone", true, "\xEF\xBB\xBF", fourLines},
      {"byte-order marks starting later lines", true,
       "\n\xEF\xBB\xBF[options]\na = 1\n \xEF\xBB\xBF\xEF\xBB\xBF" "b = 'x\xEF\xBB\xBF'\n",
       lines({"[options]", "a = 1", " b = 'x\xEF\xBB\xBF'", crs, relay, key})},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Takes the folder away as well, so in the first case the writer has to make it. The error
    // code keeps a folder that is not there from throwing.
    fs::remove_all(fsPath(fakeDesktop.configDir), ignored);
    if (c.exists) writeFile(target(), c.before);

    ConfigWrite first = writeServerConfig();
    EXPECT_FALSE(first.error) << first.error.message();
    // A missing file always counts as a change. An existing one does only when the text differs,
    // so "already the result" expects false and the case with other quotes expects true.
    EXPECT_EQ(first.changed, !c.exists || c.before != c.after);
    EXPECT_EQ(readFile(target()), c.after);

    // The second run must not even touch the file.
    const fs::file_time_type stamp = std::chrono::floor<std::chrono::seconds>(
        fs::file_time_type::clock::now() - std::chrono::hours(24));
    // A day in the past makes any rewrite visible in the time. It is rounded down to whole seconds
    // so that a file system with coarse times gives back the same value.
    fs::last_write_time(fsPath(target()), stamp);
    ConfigWrite second = writeServerConfig();
    EXPECT_FALSE(second.error) << second.error.message();
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(readFile(target()), c.after);
    EXPECT_EQ(fs::last_write_time(fsPath(target())), stamp);
  }
}

// A TOML literal string has no escapes, so a single quote inside it cannot be written and is
// dropped: a'b becomes 'ab'. Double quotes and backslashes need no change.
TEST(TomlStr, QuotesLiterallyWithoutSingleQuotes) {
  struct Case {
    std::string value, want;
  };
  for (const Case& c : {Case{"a'b", "'ab'"}, Case{"", "''"}, Case{"'''", "''"},
                        Case{"host.example", "'host.example'"}, Case{"x\"y\\z", "'x\"y\\z'"}}) {
    EXPECT_EQ(tomlStr(c.value), c.want) << c.value;
  }
}

TEST_F(ServerConfigTest, UnreadableFileIsNeverReplaced) {
  // A folder in the file's place cannot be read as text.
  fs::create_directories(fsPath(target()));
  // Gives the folder contents, so that replacing or clearing it would show.
  writeFile(joinPath(target(), "inside"), "keep");
  ConfigWrite result = writeServerConfig();
  ASSERT_TRUE(result.error);
  EXPECT_FALSE(result.changed);
  // The message must name the file, because it is what tells the user where to look.
  EXPECT_NE(result.error.message().find("RustDesk2.toml"), std::string::npos)
      << result.error.message();
  EXPECT_TRUE(fs::is_directory(fsPath(target())));
  EXPECT_EQ(readFile(joinPath(target(), "inside")), "keep");
}

TEST_F(ServerConfigTest, WhatIsNoRegularFileOfSaneSizeIsNeverReadNorReplaced) {
  struct Case {
    std::string name, reason;
  };
  std::vector<Case> cases = {{"over 4 MB", "groter dan 4 MB"}};
#if !ZQ_BUILD_WINDOWS
  cases.push_back({"a link to /dev/zero", "geen gewoon bestand"});
  cases.push_back({"a pipe", "geen gewoon bestand"});
#endif
  // Ten bytes over the limit: the header line with its line feed comes on top of maxConfigBytes.
  // The text is otherwise valid, so only its size can be the reason for refusing it.
  const std::string big = "[options]\n" + std::string(maxConfigBytes, '#');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(fsPath(fakeDesktop.configDir), ignored);
    fs::create_directories(fsPath(fakeDesktop.configDir));
    ConfigWrite result;
#if !ZQ_BUILD_WINDOWS
    if (c.name == "a pipe") {
      // Were it opened, it would hand over a text to merge and be written.
      testing::FeedingPipe pipe(target(), "a = 1\n");
      ASSERT_TRUE(pipe.ok());
      result = writeServerConfig();
      // The pipe must still be there, not replaced by a regular file with the merged text.
      EXPECT_EQ(fs::status(fsPath(target())).type(), fs::file_type::fifo);
    } else if (c.name == "a link to /dev/zero") {
      // This device never reaches an end and reports no useful size, so a size check alone would
      // not stop the read. The kind of file has to be checked first, through the link.
      fs::create_symlink("/dev/zero", fsPath(target()));
      result = writeServerConfig();
      EXPECT_TRUE(fs::is_symlink(fsPath(target())));
    }
#endif
    if (c.name == "over 4 MB") {
      writeFile(target(), big);
      result = writeServerConfig();
      EXPECT_EQ(fs::file_size(fsPath(target())), big.size());
    }
    EXPECT_FALSE(result.changed);
    // The whole message is fixed: path, action and reason. The same form with another action word
    // is used when writing fails.
    EXPECT_EQ(result.error.message(), target() + " lezen: " + c.reason);
    // The refusal comes before any temporary file is made.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"RustDesk2.toml"});
  }
}

#if !ZQ_BUILD_WINDOWS
// Runs fn as an ordinary user in a child process (the tests may run as root,
// whom no permission stops); true when fn returned true there.
bool asOrdinaryUser(const std::function<bool()>& fn) {
  pid_t child = ::fork();
  if (child == 0) {
    // The group must change first, since after setuid the process no longer has the right to do
    // it. The child leaves through _exit, so it does not run the parent's exit handlers or go on
    // with the remaining tests.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a crash and a non-zero exit all count as false. Expectations that fail inside
  // the child would not reach the parent, so fn must report through its return value.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(ServerConfigTest, PermissionsDecideAsForAPlainWrite) {
  // The folder and file belong to the ordinary user the writer runs as.
  for (fs::path p = fsPath(fakeDesktop.configDir); p != root.parent_path(); p = p.parent_path()) {
    // Every folder from the settings folder up to the test root needs the search bit for others,
    // or the ordinary user could not reach the file at all.
    fs::create_directories(p);
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  const std::string folder = fakeDesktop.configDir;
  // Giving a file to another user takes root rights, so the test stops here without them.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  struct Case {
    std::string name;
    fs::perms folder, file;
    // Whether the new text must end up in the file. When false, the old text must be intact and
    // the error must be about writing.
    bool written;
  };
  const Case cases[] = {
      // No temporary file can be made beside it, but the file takes the text.
      {"folder closed to new files", fs::perms(0555), fs::perms(0644), true},
      // The folder would allow the rename; the file's owner said no.
      {"read-only file", fs::perms(0755), fs::perms(0444), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(fsPath(folder), fs::perms(0755));
    std::error_code ignored;
    // Removes the previous round's file, which has another owner and perhaps no write permission.
    fs::remove(fsPath(target()), ignored);
    writeFile(target(), "a = 1\n");
    ASSERT_EQ(::chown(target().c_str(), 65534, 65534), 0);
    fs::permissions(fsPath(target()), c.file);
    // The folder is closed last, after the file in it has been made and given its owner and
    // permissions.
    fs::permissions(fsPath(folder), c.folder);

    bool ok = asOrdinaryUser([&] {
      ConfigWrite result = writeServerConfig();
      // Also expected to be true for the read-only file: changed says there that the text had to
      // be different, and error says that writing it failed.
      if (!result.changed) return false;
      if (c.written) return !result.error;
      return result.error.message().rfind(target() + " schrijven: ", 0) == 0;
    });
    // Opens the folder again, so that the checks below and the next round are not hindered by the
    // permissions under test.
    fs::permissions(fsPath(folder), fs::perms(0755));
    EXPECT_TRUE(ok);
    EXPECT_EQ(readFile(target()),
              c.written ? lines({"a = 1", "", "[options]", crs, relay, key}) : "a = 1\n");
    // Unchanged in both cases: writing in place keeps the permissions, and a refused write must
    // not loosen them to get through.
    EXPECT_EQ(fs::status(fsPath(target())).permissions(), c.file);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"RustDesk2.toml"});
  }
}
#endif

TEST_F(ServerConfigTest, FolderThatCannotBeMadeIsReported) {
  writeFile(path("blocker"), "a file where a folder should be");
  // A regular file stands in the path, so making the folder below it must fail whatever rights the
  // user has.
  fakeDesktop.configDir = joinPath(path("blocker"), "config");
  ConfigWrite result = writeServerConfig();
  EXPECT_TRUE(result.error);
  EXPECT_FALSE(result.changed);
  EXPECT_EQ(readFile(path("blocker")), "a file where a folder should be");
}

TEST_F(ServerConfigTest, ReplacesInOneStepAndKeepsPermissions) {
  writeFile(target(), "[options]\nold = 1\n");
  fs::permissions(fsPath(target()), fs::perms::owner_read | fs::perms::owner_write);
  // Read back instead of assumed, because not every platform stores exactly the bits that were
  // asked for.
  const fs::perms before = fs::status(fsPath(target())).permissions();

  std::vector<std::string> seen;
  // Called just before the replace, when both files exist. Returning an empty Error lets the real
  // replace go ahead.
  fakeDesktop.onReplace = [&](const std::string& from, const std::string& to) {
    // The target is still whole while the new text waits beside it.
    EXPECT_EQ(to, target());
    // Both must be in one folder: a rename is a single step only within one file system.
    EXPECT_EQ(fsPath(from).parent_path(), fsPath(to).parent_path());
    seen.push_back(readFile(to));
    seen.push_back(readFile(from));
    return Error();
  };
  ConfigWrite result = writeServerConfig();
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.changed);
  const std::string want = lines({"[options]", "old = 1", crs, relay, key});
  EXPECT_EQ(seen, (std::vector<std::string>{"[options]\nold = 1\n", want}));
  EXPECT_EQ(readFile(target()), want);
  EXPECT_EQ(fs::status(fsPath(target())).permissions(), before);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"RustDesk2.toml"});
  // A pause belongs to a refused replace, so a first attempt that succeeds must not wait.
  EXPECT_TRUE(fakeClock.sleeps().empty());
}

TEST_F(ServerConfigTest, NewFileIsReadableByAllWritableByOwner) {
  ASSERT_FALSE(writeServerConfig().error);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"RustDesk2.toml"});
  if constexpr (!onWindows) {
    const fs::perms p = fs::status(fsPath(target())).permissions();
    // Checked in two parts: the owner must be able to read and write, while nobody else may write
    // and no one may execute.
    EXPECT_EQ(p & (fs::perms::owner_read | fs::perms::owner_write),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(p & (fs::perms::group_write | fs::perms::others_write | fs::perms::owner_exec |
                   fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
  }
}

// Another program can hold the file for a moment, so a refusal is tried again after 100 ms. With 2
// refusals the third attempt succeeds after two pauses; with 1000 the writer gives up after four
// pauses, 400 ms in all, and writes into the file directly, still without an error.
TEST_F(ServerConfigTest, RefusedReplaceIsRetriedThenWrittenInPlace) {
  struct Case {
    int refusals;
    std::vector<milliseconds> wantSleeps;
  };
  const Case cases[] = {
      {2, {milliseconds(100), milliseconds(100)}},
      {1000, {milliseconds(100), milliseconds(100), milliseconds(100), milliseconds(100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusals);
    // The clock keeps the pauses of both cases. The first leaves 2 behind, so the second compares
    // only from index 2 on.
    const std::size_t sleptBefore = fakeClock.sleeps().size();
    writeFile(target(), "a = 1\n");
    int calls = 0;
    fakeDesktop.onReplace = [&](const std::string&, const std::string&) {
      // Counts the attempts and refuses the first c.refusals of them.
      return ++calls <= c.refusals ? Error("gedeelde toegang geweigerd") : Error();
    };
    ConfigWrite result = writeServerConfig();
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(readFile(target()), lines({"a = 1", "", "[options]", crs, relay, key}));
    // After giving up on the replace, the writer must also clean up its temporary file.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"RustDesk2.toml"});
    const std::vector<milliseconds> slept = fakeClock.sleeps();
    EXPECT_EQ(std::vector<milliseconds>(slept.begin() + static_cast<std::ptrdiff_t>(sleptBefore),
                                        slept.end()),
              c.wantSleeps);
  }
}

TEST_F(ServerConfigTest, WritesThroughALinkToTheFileItNames) {
  if constexpr (onWindows) GTEST_SKIP() << "links need extra rights on Windows";
  writeFile(path("elsewhere/RustDesk2.toml"), "a = 1\n");
  // The link is made directly in this folder, so the folder has to exist first.
  fs::create_directories(fsPath(fakeDesktop.configDir));
  fs::create_symlink(fsPath(path("elsewhere/RustDesk2.toml")), fsPath(target()));
  ASSERT_FALSE(writeServerConfig().error);
  // Renaming over the link's own path would put a regular file in its place and leave the file it
  // names with the old text. Both halves are checked.
  EXPECT_TRUE(fs::is_symlink(fsPath(target())));
  EXPECT_EQ(readFile(path("elsewhere/RustDesk2.toml")),
            lines({"a = 1", "", "[options]", crs, relay, key}));
}

}  // namespace
}  // namespace zq
