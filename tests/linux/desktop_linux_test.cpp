// The Linux desktop's child programs, with recording fakes first on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "fakes.h"
#include "fd_linux.h"
#include "paths.h"
#include "platform.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

class Env {
 public:
  Env(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  static void clear(const char* name) { ::unsetenv(name); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class DesktopLinuxTest : public testing::SeamsTest {
 protected:
  DesktopLinuxTest()
      : real(makeDesktop()),
        bin(path("bin")),
        rec(path("rec")),
        onlyFakes("PATH", bin),
        noWayland("WAYLAND_DISPLAY", "") {
    std::filesystem::create_directories(fsPath(bin));
    std::filesystem::create_directories(fsPath(rec));
  }

  // A fake helper that keeps its arguments (one per line) and its input.
  void fake(const std::string& name) {
    script(joinPath(bin, name), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + rec + "/" +
                                    name + ".args.tmp'\ncat > '" + rec + "/" + name +
                                    ".input'\nmv '" + rec + "/" + name + ".args.tmp' '" + rec +
                                    "/" + name + ".args'\n");
  }
  // PATH holds only the fakes, so each script names the system's own folders.
  void script(const std::string& file, const std::string& text) {
    writeFile(file, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + text.substr(text.find('\n') + 1));
    ::chmod(file.c_str(), 0755);
  }
  bool recorded(const std::string& name) const {
    return std::filesystem::exists(fsPath(rec + "/" + name + ".args"));
  }
  // For children that are not waited for.
  bool awaitFile(const std::string& file) const {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(fsPath(file))) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<Desktop> real;
  std::string bin, rec;
  Env onlyFakes, noWayland;
};

// A /proc file whose process ends between open and read fails its read; a
// directory fails the same way at once. Either gives nothing, and the
// program, which looks at /proc while RustDesk comes and goes, runs on.
TEST(ReadSmallFile, AReadThatFailsGivesNothing) {
  EXPECT_EQ(zq::readSmallFile("/"), "");
  EXPECT_EQ(zq::readSmallFile("/no/such/file"), "");
  EXPECT_NE(zq::readSmallFile("/proc/self/stat"), "");
}

TEST_F(DesktopLinuxTest, TheOwnPathIsTheNameTheProgramWasStartedUnder) {
  // The child: this test binary started again through a link.
  if (const char* report = std::getenv("ZQ_REPORT_OWN_PATH")) {
    std::ofstream(report) << makeDesktop()->executablePath();
    return;
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  // A code in the link's name only, as a renamed download on a desktop might be.
  std::string link = path("ZQ Support ABCDEFGH (1)");
  std::filesystem::create_symlink(self, fsPath(link));
  const std::string report = path("own-path");
  std::string variable = "ZQ_REPORT_OWN_PATH=" + report;
  std::string filter =
      "--gtest_filter=DesktopLinuxTest.TheOwnPathIsTheNameTheProgramWasStartedUnder";
  char* argv[] = {link.data(), filter.data(), nullptr};
  char* envp[] = {variable.data(), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, 1);
    ::execve(link.c_str(), argv, envp);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(report), link);
}

TEST_F(DesktopLinuxTest, TheClipboardGetsExactlyTheIDOnItsInput) {
  fake("xclip");
  fake("wl-copy");
  real->copyToClipboard("123456789");
  // Waited for: the record is complete when the call returns.
  ASSERT_TRUE(recorded("xclip"));
  EXPECT_EQ(readFile(rec + "/xclip.args"), "-selection\nclipboard\n");
  EXPECT_EQ(readFile(rec + "/xclip.input"), "123456789");
  EXPECT_FALSE(recorded("wl-copy"));

  Env wayland("WAYLAND_DISPLAY", "wayland-0");
  real->copyToClipboard("1234567890");
  ASSERT_TRUE(recorded("wl-copy"));
  EXPECT_EQ(readFile(rec + "/wl-copy.args"), "");
  EXPECT_EQ(readFile(rec + "/wl-copy.input"), "1234567890");
}

TEST_F(DesktopLinuxTest, TheClipboardRefusesAnythingButAnID) {
  fake("xclip");
  for (const char* text :
       {"12345", "12345678901", "123456789\n", "123456789;id", " 123456789", "12345678x", "",
        "\xEF\xBC\x91"
        "23456789"}) {
    SCOPED_TRACE(text);
    real->copyToClipboard(text);
    EXPECT_FALSE(recorded("xclip"));
  }
}

TEST_F(DesktopLinuxTest, MissingHelpersDoQuietlyNothing) {
  real->copyToClipboard("123456789");
  real->openBrowser("https://example.invalid/");
  SUCCEED();
}

TEST_F(DesktopLinuxTest, TheBrowserOpensTheURLWithoutWaiting) {
  // The helper waits until told to go (10 s at most, so it never lingers):
  // openBrowser must return before that.
  script(joinPath(bin, "xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + rec +
                                        "/open.tmp'\nmv '" + rec + "/open.tmp' '" + rec +
                                        "/open'\nn=0\nwhile [ ! -e '" + rec +
                                        "/go' ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); " +
                                        "done\n: > '" + rec + "/done'\n");
  const std::string url = "https://localhost:47443/support?bron=assistent&rustdesk_id=1#meekijken";
  real->openBrowser(url);
  EXPECT_FALSE(std::filesystem::exists(fsPath(rec + "/done")));
  EXPECT_TRUE(awaitFile(rec + "/open"));
  writeFile(rec + "/go", "");
  ASSERT_TRUE(awaitFile(rec + "/done"));
  EXPECT_EQ(readFile(rec + "/open"), url + "\n");
}

// The fake RustDesk records each start (pid, arguments, folder, file) and
// then runs until it is ended.
class ProgramStartTest : public DesktopLinuxTest {
 protected:
  ProgramStartTest()
      : startLog(rec + "/starts"),
        logTo("FAKE_RUSTDESK_LOG", startLog),
        noID("FAKE_RUSTDESK_MODE", "none"),
        noDelay("FAKE_RUSTDESK_DELAY_MS", "0") {}
  ~ProgramStartTest() override {
    for (pid_t pid : started) ::kill(pid, SIGKILL);
  }

  // A copy of the fake at file, rwxr-xr-x, with `extra` bytes after it.
  void place(const std::string& file, const std::string& extra = "") {
    std::filesystem::create_directories(fsPath(file).parent_path());
    writeFile(file, readFile(ZQ_FAKE_RUSTDESK) + extra);
    ::chmod(file.c_str(), 0755);
  }
  // The fields of the next start's line ("pid", "args", "cwd", "exe").
  std::map<std::string, std::string> nextStart() {
    std::map<std::string, std::string> fields;
    auto until = std::chrono::steady_clock::now() + 10s;
    std::string line;
    while (std::chrono::steady_clock::now() < until) {
      std::string all = readFile(startLog);
      std::size_t end = all.find('\n', consumed);
      if (end != std::string::npos) {
        line = all.substr(consumed, end - consumed);
        consumed = end + 1;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // "start pid=1 args=0 cwd=/a b exe=/c": cwd may hold blanks.
    for (const char* key : {"pid", "args", "cwd", "exe"}) {
      std::size_t at = line.find(std::string(" ") + key + "=");
      if (at == std::string::npos) continue;
      at += std::strlen(key) + 2;
      std::size_t next = line.find(" exe=", at);
      if (std::string(key) == "exe" || next == std::string::npos) next = line.size();
      std::size_t blank = line.find(' ', at);
      bool number = std::string(key) == "pid" || std::string(key) == "args";
      if (number && blank != std::string::npos) next = std::min(next, blank);
      fields[key] = line.substr(at, next - at);
    }
    if (fields.count("pid")) started.push_back(std::stoi(fields["pid"]));
    return fields;
  }
  OpenedHeldProgram heldAndChecked(const std::string& file) {
    OpenedHeldProgram held = real->holdProgram(file);
    if (!held.error) held.error = held.program->check();
    return held;
  }

  std::string startLog;
  std::size_t consumed = 0;
  std::vector<pid_t> started;
  Env logTo, noID, noDelay;
};

TEST_F(ProgramStartTest, RustDeskStartsInItsOwnFolderWithoutArguments) {
  std::string folder = path("work folder");
  std::string program = joinPath(folder, "rustdesk");
  place(program);
  OpenedHeldProgram held = heldAndChecked(program);
  ASSERT_FALSE(held.error) << held.error.message();
  EXPECT_FALSE(real->launchRustDesk(*held.program));
  std::map<std::string, std::string> start = nextStart();
  EXPECT_EQ(start["args"], "0");
  EXPECT_EQ(start["cwd"], folder);
  EXPECT_EQ(start["exe"], program);
}

TEST_F(ProgramStartTest, AStartThatFailsReturnsItsError) {
  std::string plain = path("not-executable");
  place(plain);
  ::chmod(plain.c_str(), 0644);
  OpenedHeldProgram held = heldAndChecked(plain);
  ASSERT_FALSE(held.error) << held.error.message();
  Error notExecutable = real->launchRustDesk(*held.program);
  ASSERT_TRUE(notExecutable);
  EXPECT_EQ(notExecutable.message(), "Permission denied");

  OpenedHeldProgram missing = real->holdProgram(path("nowhere/rustdesk"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error.message(), "No such file or directory");
}

TEST_F(ProgramStartTest, OnlyARegularFileOfThisUserThatNobodyElseMayWritePasses) {
  std::string good = path("good/rustdesk");
  place(good);
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // returns the path to hold
    bool passes;
  };
  const Case cases[] = {
      {"rwxr-xr-x", [&] { return good; }, true},
      {"read-only",
       [&] {
         ::chmod(good.c_str(), 0500);
         return good;
       },
       true},
      {"group may write",
       [&] {
         ::chmod(good.c_str(), 0775);
         return good;
       },
       false},
      {"others may write",
       [&] {
         ::chmod(good.c_str(), 0757);
         return good;
       },
       false},
      {"a link to a good file",
       [&] {
         ::chmod(good.c_str(), 0755);
         std::string link = path("link/rustdesk");
         std::filesystem::create_directories(fsPath(path("link")));
         std::filesystem::create_symlink(fsPath(good), fsPath(link));
         return link;
       },
       false},
      {"a folder",
       [&] {
         std::filesystem::create_directories(fsPath(path("folder/rustdesk")));
         return path("folder/rustdesk");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedHeldProgram held = heldAndChecked(c.arrange());
    EXPECT_EQ(!held.error, c.passes) << held.error.message();
  }
  if (::geteuid() == 0) {
    // Another user's file, with the rights right.
    ASSERT_EQ(::chown(good.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(heldAndChecked(good).error);
  }
}

// What was checked is what starts: while it is held, the file cannot be
// opened for writing, and a file renamed into its place is not started.
TEST_F(ProgramStartTest, AFileSwappedInBetweenTheCheckAndTheStartIsNotStarted) {
  std::string folder = path("work");
  std::string program = joinPath(folder, "rustdesk");
  std::string other = joinPath(folder, "other");
  place(program);
  place(other, "another program");
  struct stat checked {};
  ASSERT_EQ(::stat(program.c_str(), &checked), 0);

  OpenedHeldProgram held = heldAndChecked(program);
  ASSERT_FALSE(held.error) << held.error.message();
  // A writer that will not wait is refused; one that waits, waits until the
  // program runs, and is then refused as well (ETXTBSY).
  errno = 0;
  int writer = ::open(program.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  if (writer >= 0) ::close(writer);
  ASSERT_EQ(::rename(other.c_str(), program.c_str()), 0);

  ASSERT_FALSE(real->launchRustDesk(*held.program));
  held.program.reset();
  std::map<std::string, std::string> start = nextStart();
  ASSERT_TRUE(start.count("pid"));
  struct stat ran {};
  ASSERT_EQ(::stat(("/proc/" + start["pid"] + "/exe").c_str(), &ran), 0);
  EXPECT_EQ(ran.st_ino, checked.st_ino);
  EXPECT_EQ(ran.st_dev, checked.st_dev);
}

// The working folder: made when missing, refused when it is not the user's own.
TEST_F(DesktopLinuxTest, TheWorkingFolderMustBeTheUsersOwn) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string refusal;  // empty when the folder is taken
  };
  const std::vector<Case> cases = {
      {"missing: made", [](const std::string&) {}, ""},
      {"own, closed to others", [](const std::string& f) { ::mkdir(f.c_str(), 0700); }, ""},
      {"writable by all",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 01777);
       },
       " kan ook door anderen worden veranderd"},
      {"writable by the group",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0775);
       },
       " kan ook door anderen worden veranderd"},
      {"a link to another folder",
       [this](const std::string& f) {
         fs::create_directories(fsPath(path("elsewhere")));
         fs::create_directory_symlink(fsPath(path("elsewhere")), fsPath(f));
       },
       " is een verwijzing naar een andere plek"},
      {"a stranger's",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0755);
         if (::chown(f.c_str(), ::geteuid() + 1, ::getegid()) != 0) ::rmdir(f.c_str());
       },
       " is van een andere gebruiker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path("data/" + c.name);
    fs::create_directories(fsPath(path("data")));
    c.plant(folder);
    if (c.name == "a stranger's" && !fs::exists(fsPath(folder))) {
      continue;  // only root can give a folder away
    }
    Error got = real->makeOwnFolder(folder);
    if (c.refusal.empty()) {
      EXPECT_FALSE(got) << got.message();
      EXPECT_TRUE(fs::is_directory(fsPath(folder)));
    } else {
      EXPECT_EQ(got.message(), "de map " + folder + c.refusal);
    }
  }
}

TEST_F(DesktopLinuxTest, NoSharedTempFolderAndTheHomeFromTheUserDatabase) {
  EXPECT_EQ(real->tempDir(), "");
  Env noData("XDG_DATA_HOME", "");
  Env::clear("XDG_DATA_HOME");
  Env noHome("HOME", "");
  Env::clear("HOME");
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(real->localDataDir(), std::string(me->pw_dir) + "/.local/share");
}

// The log is appended to, and never through a link someone put in its place.
TEST_F(DesktopLinuxTest, AppendingNeverFollowsALink) {
  const std::string log = path("rireravir.log");
  EXPECT_TRUE(real->appendToFile(log, "een\n"));
  EXPECT_TRUE(real->appendToFile(log, "twee\n"));
  EXPECT_EQ(readFile(log), "een\ntwee\n");

  const std::string victim = path("victim");
  writeFile(victim, "van een ander\n");
  const std::string linked = path("linked.log");
  std::filesystem::create_symlink(fsPath(victim), fsPath(linked));
  EXPECT_FALSE(real->appendToFile(linked, "vals\n"));
  EXPECT_EQ(readFile(victim), "van een ander\n");
}

}  // namespace
}  // namespace zq
