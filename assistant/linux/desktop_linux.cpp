// The Linux desktop: folders, RustDesk's process, browser, clipboard and
// message box; the downloaded program's file has a unit of its own
// (program_file_linux).
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fd_linux.h"
#include "identifiers.h"
#include "message_box_linux.h"
#include "own_processes.h"
#include "paths.h"
#include "platform.h"
#include "program_file_linux.h"
#include "rustdesk_facts.h"

extern char** environ;

namespace zq {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// HOME, or when it is unset the home folder the user database gives.
std::string homeJoin(const char* rest) {
  std::string home = env("HOME");
  if (home.empty()) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
      home = found->pw_dir;
    }
  }
  return home.empty() || home == "/" ? std::string() : home + rest;
}

std::string trim(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// The attributes and file actions of one posix_spawn, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    okAttr_ = posix_spawnattr_init(&attr_) == 0;
    okActions_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok()) return;
    // The child starts with a clean signal state, whatever this process blocks or ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attr_, flags_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (okActions_) posix_spawn_file_actions_destroy(&actions_);
    if (okAttr_) posix_spawnattr_destroy(&attr_);
  }

  bool ok() const { return okAttr_ && okActions_; }
  void newSession() {
    flags_ |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags_);
  }
  void stdinFrom(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, STDIN_FILENO); }
  void stdinNull() {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Helpers' chatter is of no interest, and a helper that lingers must not
  // hold on to this program's output.
  void outputNull() {
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  void workingDir(const std::string& dir) {
    posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  short flags_ = 0;
  bool okAttr_ = false;
  bool okActions_ = false;
};

// Starts `file` (argv[0] when empty; found on PATH when `search`) with an
// argument vector, never through a shell. glibc reports a failed exec
// (missing, not executable) as the result. Returns the child's id, or the error.
struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

Spawned spawn(const SpawnSetup& setup, const std::vector<std::string>& args, bool search,
              const std::string& file = {}) {
  if (!setup.ok()) return {-1, ENOMEM};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* program = file.empty() ? argv[0] : file.c_str();
  pid_t pid = -1;
  int rc = search ? posix_spawnp(&pid, program, setup.actions(), setup.attr(), argv.data(), environ)
                  : posix_spawn(&pid, program, setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

void waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Children that are not waited for are still reaped, so none lingers as a zombie.
void reapLater(pid_t pid) {
  try {
    std::thread(waitFor, pid).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped only when this process ends.
  }
}

bool allDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Calls visit with the id of every process in /proc but this one.
void forEachProcess(const std::function<void(pid_t)>& visit) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    if (!allDigits(entry->d_name)) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid != self) visit(pid);
  }
  ::closedir(proc);
}

// The program a process runs, as it was named when it started; empty when
// it cannot be read.
std::string exeOf(pid_t pid) {
  std::error_code ec;
  std::string exe =
      utf8Path(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec));
  if (ec) return {};
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return exe;
}

// Every live process whose name is RustDesk's: by its command name, or by the
// file it runs (the name may have been changed by the program itself).
std::vector<pid_t> rustDeskProcesses() {
  std::vector<pid_t> found;
  forEachProcess([&found](pid_t pid) {
    // "pid (comm) state ...": comm may itself hold ')' so the last one counts.
    std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 2 >= stat.size()) {
      return;
    }
    char run = stat[close + 2];
    if (run == 'Z' || run == 'X') return;  // already ended, only not yet reaped
    bool match = stat.compare(open + 1, close - open - 1, rustdesk::exeName) == 0;
    if (!match) {
      std::string exe = exeOf(pid);
      std::size_t slash = exe.find_last_of('/');
      match = !exe.empty() &&
              exe.substr(slash == std::string::npos ? 0 : slash + 1) == rustdesk::exeName;
    }
    if (match) found.push_back(pid);
  });
  return found;
}

bool ended(pid_t pid) {
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char run = stat[close + 2];
  return run == 'Z' || run == 'X';
}

// SIGKILL to each, then wait until they are gone; a process the kernel
// cannot end at once is not waited for forever.
void endAndWait(const std::vector<pid_t>& targets) {
  for (pid_t pid : targets) ::kill(pid, SIGKILL);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : targets) {
    while (!ended(pid) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// The fields of /proc/PID/stat after "(comm)": state is the first.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> fields;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::size_t at = close + 1;
  while (at < stat.size()) {
    std::size_t begin = stat.find_first_not_of(' ', at);
    if (begin == std::string::npos) break;
    std::size_t end = stat.find(' ', begin);
    fields.push_back(
        stat.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    at = end == std::string::npos ? stat.size() : end;
  }
  return fields;
}

std::uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// Parent (field 4) and start time in clock ticks since boot (field 22).
bool readStat(pid_t pid, ProcessEntry& entry) {
  std::vector<std::string> fields =
      statFields(readSmallFile("/proc/" + std::to_string(pid) + "/stat"));
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return false;
  entry.pid = static_cast<std::uint32_t>(pid);
  entry.parent = static_cast<std::uint32_t>(number(fields[1]));
  entry.started = number(fields[19]);
  return true;
}

std::vector<ProcessEntry> allProcesses() {
  std::vector<ProcessEntry> found;
  forEachProcess([&found](pid_t pid) {
    ProcessEntry process;
    if (!readStat(pid, process)) return;
    process.image = exeOf(pid);
    found.push_back(std::move(process));
  });
  return found;
}

// The real user id from /proc/PID/status; -1 when it cannot be read.
long ownerOf(pid_t pid) {
  std::string status = readSmallFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 5, nullptr, 10);
}

// RustDesk's folder as that process finds it: XDG config home, else
// ~/.config, then "rustdesk". Its environment is readable only to its own
// user and root; otherwise the user's home from the password database.
std::string configDirOf(pid_t pid, long uid) {
  std::string environment = readSmallFile("/proc/" + std::to_string(pid) + "/environ");
  std::string xdg, home;
  for (std::size_t at = 0; at < environment.size();) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    std::string_view item(environment.data() + at, end - at);
    if (item.starts_with("XDG_CONFIG_HOME=")) xdg = item.substr(16);
    if (item.starts_with("HOME=")) home = item.substr(5);
    at = end + 1;
  }
  if (environment.empty()) {
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result && result->pw_dir) {
      home = result->pw_dir;
    }
  }
  std::string base = !xdg.empty() ? xdg : home.empty() ? std::string() : home + "/.config";
  return base.empty() ? std::string() : joinPath(base, "rustdesk");
}

class LinuxDesktop final : public Desktop {
 public:
  std::string localDataDir() override {
    return firstNonEmpty({env("XDG_DATA_HOME"), homeJoin("/.local/share")});
  }
  // None: a shared temporary folder may hold a stranger's RIReravir.
  std::string tempDir() override { return {}; }

  Error makeOwnFolder(const std::string& folder) override {
    std::error_code ec;
    createFolders(fsPath(folder), ec);
    if (ec) return Error("de map " + folder + " kan niet worden gemaakt (" + ec.message() + ")");
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (dir.get() < 0 || ::fstat(dir.get(), &info) != 0) {
      const int err = errno;
      if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return Error("de map " + folder + " is een verwijzing naar een andere plek");
      }
      return Error("de map " + folder + " kan niet worden geopend (" + std::strerror(err) + ")");
    }
    if (info.st_uid != ::geteuid()) {
      return Error("de map " + folder + " is van een andere gebruiker");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Error("de map " + folder + " kan ook door anderen worden veranderd");
    }
    return {};
  }

  bool appendToFile(const std::string& path, std::string_view text) override {
    Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return false;
    while (!text.empty()) {
      ssize_t n = ::write(file.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string rustDeskConfigDir() override {
    return joinPath(firstNonEmpty({env("XDG_CONFIG_HOME"), homeJoin("/.config")}), "rustdesk");
  }
  std::string executablePath() override {
    // The name the program was started under: a link named with a pairing
    // code carries the code, the file it points to need not.
    if (const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        started && *started) {
      std::error_code ec;
      std::filesystem::path whole = std::filesystem::absolute(started, ec);
      return utf8Path(ec ? std::filesystem::path(started) : whole.lexically_normal());
    }
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : utf8Path(self);
  }

  bool rustDeskRunning() override { return !rustDeskProcesses().empty(); }

  // Like the platform command elsewhere, returns once they are gone.
  void stopRustDesk() override { endAndWait(rustDeskProcesses()); }

  // RustDesk's package runs "rustdesk --service" as root from a systemd
  // unit: a RustDesk process of another user is taken for that service.
  InstalledRustDesk installedRustDesk() override {
    const long self = static_cast<long>(::getuid());
    for (pid_t pid : rustDeskProcesses()) {
      long owner = ownerOf(pid);
      if (owner < 0 || owner == self) continue;
      return {true, true, configDirOf(pid, owner)};
    }
    return {};
  }

  int endOwnRustDesk(const std::string& folder) override {
    std::vector<StartedProcess> launched;
    {
      std::lock_guard<std::mutex> hold(lock_);
      launched = launched_;
    }
    std::error_code ec;
    std::filesystem::path whole = std::filesystem::absolute(fsPath(folder), ec);
    std::vector<std::uint32_t> own =
        ownProcesses(allProcesses(), launched, ec ? folder : utf8Path(whole.lexically_normal()));
    std::vector<pid_t> targets(own.begin(), own.end());
    endAndWait(targets);
    return static_cast<int>(targets.size());
  }

  OpenedHeldProgram holdProgram(const std::string& path) override {
    return holdProgramFile(path);
  }

  Error launchRustDesk(HeldProgram& program) override {
    const int fd = heldProgramDescriptor(program);
    if (fd < 0) return Error(std::strerror(EBADF));
    SpawnSetup setup;
    setup.workingDir(utf8Path(fsPath(program.path()).parent_path()));
    // Its own session: RustDesk outlives this program and is not ended with
    // its terminal or process group.
    setup.newSession();
    setup.stdinNull();
    setup.outputNull();
    // Started through the held descriptor, under its own name. The
    // descriptor closes on exec, after the kernel has opened the program
    // (so a script, which its interpreter opens again, cannot start).
    std::string heldFile = "/proc/self/fd/" + std::to_string(fd);
    Spawned child = spawn(setup, {program.path()}, false, heldFile);
    if (child.error) return Error(std::strerror(child.error));
    rememberLaunch(child.pid);
    reapLater(child.pid);
    return {};
  }

  void openBrowser(const std::string& url) override {
    SpawnSetup setup;
    setup.stdinNull();
    setup.outputNull();
    Spawned child = spawn(setup, {"xdg-open", url}, true);
    if (!child.error) reapLater(child.pid);
  }

  void showError(const std::string& message) override { showWarningBox("ZQ Support", message); }
  void showInfo(const std::string& message) override { showInfoBox("ZQ Support", message); }

  void copyToClipboard(const std::string& id) override {
    // Only an ID ever reaches a child program, whatever the caller checked.
    if (!isRustDeskID(id)) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    Fd readEnd(ends[0]), writeEnd(ends[1]);
    // Written before the child exists: an ID fits the pipe's buffer, and a
    // child that ends early can then never cost this process a SIGPIPE.
    if (::write(writeEnd.get(), id.data(), id.size()) != static_cast<ssize_t>(id.size())) return;
    writeEnd.reset();
    std::vector<std::string> args;
    if (!env("WAYLAND_DISPLAY").empty()) {
      args = {"wl-copy"};
    } else {
      args = {"xclip", "-selection", "clipboard"};
    }
    SpawnSetup setup;
    setup.stdinFrom(readEnd.get());
    setup.outputNull();
    Spawned child = spawn(setup, args, true);
    if (!child.error) waitFor(child.pid);
  }

  std::string machineID() override { return trim(readSmallFile("/etc/machine-id")); }

  Error replaceFile(const std::string& from, const std::string& to) override {
    std::error_code ec;
    std::filesystem::rename(fsPath(from), fsPath(to), ec);
    return ec ? Error(ec.message()) : Error();
  }

  OpenedProgramFile createProgramFile(const std::string& path) override {
    return openProgramFile(path);
  }

 private:
  // Before it is reaped: until then its id names it.
  void rememberLaunch(pid_t pid) {
    ProcessEntry entry;
    if (!readStat(pid, entry)) return;
    std::lock_guard<std::mutex> hold(lock_);
    launched_.push_back({entry.pid, entry.started});
  }

  std::mutex lock_;
  std::vector<StartedProcess> launched_;
};

}  // namespace

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<LinuxDesktop>(); }

}  // namespace zq
