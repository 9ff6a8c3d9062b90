// Which RustDesk the Linux desktop ends at the close-up, and what it takes for
// an installed one, with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "paths.h"
#include "platform.h"

extern char** environ;

namespace zq {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Waits (with a limit) for the fake's n-th start line, and returns its pid.
pid_t startedPid(const std::string& file, std::size_t n) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() > n) return static_cast<pid_t>(std::atol(lines[n].c_str() + 10));
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

class OwnRustDeskLinuxTest : public testing::SeamsTest {
 protected:
  OwnRustDeskLinuxTest() : real(makeDesktop()) {}
  ~OwnRustDeskLinuxTest() override {
    for (pid_t pid : strangers) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void script(const std::string& file, const std::string& text) {
    writeFile(file, "#!/bin/sh\n" + text);
    ::chmod(file.c_str(), 0755);
  }
  // A process of this test's own, not started through the desktop.
  pid_t stranger(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    strangers.push_back(pid);
    return pid;
  }

  std::unique_ptr<Desktop> real;
  std::vector<pid_t> strangers;
};

// The launched program, what it started, and what runs from the working
// folder go; a RustDesk started from elsewhere by someone else stays.
TEST_F(OwnRustDeskLinuxTest, TheCloseUpEndsOnlyThisRunsRustDesk) {
  const std::string work = path("RIReravir");
  const std::string elsewhere = path("elders");
  std::filesystem::create_directories(fsPath(work));
  std::filesystem::create_directories(fsPath(elsewhere));
  // The launched one is a packer: it starts its unpacked copy elsewhere and
  // waits. Programs are started through the descriptor that was checked, so a
  // real program, not a script, plays RustDesk here.
  const std::string starts = path("starts.log");
  std::filesystem::copy_file(ZQ_FAKE_RUSTDESK, fsPath(joinPath(work, "rustdesk")));
  ::setenv("FAKE_RUSTDESK_UNPACK", path("unpacked").c_str(), 1);
  ::setenv("FAKE_RUSTDESK_LOG", starts.c_str(), 1);
  ::setenv("FAKE_RUSTDESK_MODE", "none", 1);
  script(joinPath(elsewhere, "rustdesk"), "exec sleep 600\n");
  pid_t theirs = stranger({joinPath(elsewhere, "rustdesk")});
  // A program running from the working folder, started by an earlier run.
  const std::string old = joinPath(work, "old", "rustdesk");
  std::filesystem::create_directories(fsPath(joinPath(work, "old")));
  std::filesystem::copy_file("/bin/sleep", fsPath(old));
  pid_t earlier = stranger({old, "600"});

  OpenedHeldProgram held = real->holdProgram(joinPath(work, "rustdesk"));
  ASSERT_FALSE(held.error) << held.error.message();
  ASSERT_FALSE(real->launchRustDesk(*held.program));
  held.program.reset();
  ::unsetenv("FAKE_RUSTDESK_UNPACK");
  ::unsetenv("FAKE_RUSTDESK_LOG");
  ::unsetenv("FAKE_RUSTDESK_MODE");
  pid_t launched = startedPid(starts, 0);
  pid_t helper = startedPid(starts, 1);
  ASSERT_GT(launched, 0);
  ASSERT_GT(helper, 0);

  EXPECT_EQ(real->endOwnRustDesk(work), 3);
  EXPECT_FALSE(alive(launched));
  EXPECT_FALSE(alive(helper));
  ::waitpid(earlier, nullptr, 0);
  EXPECT_FALSE(alive(earlier));
  EXPECT_TRUE(alive(theirs));
  EXPECT_EQ(real->endOwnRustDesk(work), 0);
}

TEST_F(OwnRustDeskLinuxTest, ARustDeskOfAnotherUserIsTakenForAnInstalledOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  // A folder nobody may enter, with a program named rustdesk.
  std::string folder = "/tmp/zq-installed-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  ::chmod(folder.c_str(), 0755);
  std::string link = folder + "/rustdesk";
  std::filesystem::create_symlink("/bin/sleep", link);
  const std::string home = folder + "/home";
  pid_t service = ::fork();
  if (service == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    std::string homeVar = "HOME=" + home;
    char* argv[] = {link.data(), const_cast<char*>("600"), nullptr};
    char* envp[] = {homeVar.data(), nullptr};
    ::execve(link.c_str(), argv, envp);
    ::_exit(127);
  }
  strangers.push_back(service);
  auto until = std::chrono::steady_clock::now() + 10s;
  InstalledRustDesk seen;
  while (seen.configDir != home + "/.config/rustdesk" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    seen = real->installedRustDesk();
  }
  EXPECT_TRUE(seen.found);
  EXPECT_TRUE(seen.running);
  EXPECT_EQ(seen.configDir, home + "/.config/rustdesk");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zq
