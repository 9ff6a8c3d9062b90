/*
 * Replaces the clock and desktop that the program reaches through services(), so tests need
 * neither real waiting nor a real RustDesk. A SeamsTest makes its own temp folder, points
 * services() at its fakes and puts the saved services back when it is destroyed. The desktop keeps
 * one list of recorded calls in order, and launching, stopping and ending RustDesk share two
 * flags: whether it runs, and whether the fake launched it. Program files are real files on disk;
 * only the verdict on them comes from the test. Test hooks run with no lock held, so they may call
 * back into the fake.
 */
#include "fakes.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "log.h"
#include "paths.h"

namespace zq::testing {

std::chrono::steady_clock::time_point FakeClock::now() {
  std::lock_guard<std::mutex> hold(lock_);
  return steady_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() {
  std::lock_guard<std::mutex> hold(lock_);
  return wall_;
}

// Returns at once: both clocks move on by the same duration, so intervals and wall times stay in
// step.
void FakeClock::sleep(std::chrono::milliseconds duration) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    sleeps_.push_back(duration);
    steady_ += duration;
    wall_ += duration;
  }
  // Outside the block above because the hook may call now() or advance(), which take the same
  // non-recursive mutex.
  if (afterSleep) afterSleep();
}

void FakeClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> hold(lock_);
  steady_ += duration;
  wall_ += duration;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sleeps_;
}

FakeDesktop::FakeDesktop(std::string root)
    : localData(joinPath(root, "local")),
      temp(joinPath(root, "temp")),
      configDir(joinPath(root, "config")),
      exePath(joinPath(root, "ZQ-Support-Windows.exe")),
      machine("c0ffee00-1234-5678-9abc-def012345678") {}

bool FakeDesktop::rustDeskRunning() {
  std::lock_guard<std::mutex> hold(lock_);
  return running;
}

void FakeDesktop::stopRustDesk() {
  // Before the lock is taken, since record() locks the same mutex and would deadlock under it.
  record("stop");
  std::lock_guard<std::mutex> hold(lock_);
  running = false;
  launched = false;
}

Error FakeDesktop::launchRustDesk(HeldProgram& program) {
  record("launch " + program.path());
  // A failed launch is still in the call list, but leaves both flags as they were.
  if (launchError) return launchError;
  {
    std::lock_guard<std::mutex> hold(lock_);
    running = true;
    launched = true;
  }
  if (onLaunch) onLaunch();
  return {};
}

int FakeDesktop::endOwnRustDesk(const std::string& folder) {
  record("end own " + folder);
  std::lock_guard<std::mutex> hold(lock_);
  // A RustDesk that a test marks as running without a launch counts as somebody else's: the answer
  // is 0 and it keeps running.
  if (!launched || !running) return 0;
  running = false;
  launched = false;
  return 1;
}

void FakeDesktop::openBrowser(const std::string& url) { record("browser " + url); }
void FakeDesktop::showError(const std::string& message) { record("error " + message); }
void FakeDesktop::showInfo(const std::string& message) { record("info " + message); }
void FakeDesktop::copyToClipboard(const std::string& id) { record("clipboard " + id); }

Error FakeDesktop::replaceFile(const std::string& from, const std::string& to) {
  // A refusal from the hook comes before the rename, so both files are left untouched.
  if (onReplace) {
    if (Error refused = onReplace(from, to)) return refused;
  }
  std::error_code ec;
  std::filesystem::rename(fsPath(from), fsPath(to), ec);
  return ec ? Error(ec.message()) : Error();
}

namespace {

class FakeProgramFile final : public ProgramFile {
 public:
  FakeProgramFile(const std::string& path, std::function<Error()> ready)
      : out_(fsPath(path), std::ios::binary), ready_(std::move(ready)) {}
  bool opened() const { return static_cast<bool>(out_); }
  bool write(const char* data, std::size_t size) override {
    return static_cast<bool>(out_.write(data, static_cast<std::streamsize>(size)));
  }
  bool close() override {
    out_.close();
    // An earlier failed write also shows here, because closing does not clear the stream's error
    // state.
    return !out_.fail();
  }
  Error makeReady() override { return ready_(); }

 private:
  std::ofstream out_;
  std::function<Error()> ready_;
};

class FakeHeldProgram final : public HeldProgram {
 public:
  FakeHeldProgram(std::string path, std::function<Error(const std::string&)> check)
      : path_(std::move(path)), in_(fsPath(path_), std::ios::binary), check_(std::move(check)) {}
  bool opened() const { return static_cast<bool>(in_); }
  const std::string& path() const override { return path_; }
  // Hands over the whole content as one piece, even when it is empty, and answers what piece
  // answered.
  bool read(const std::function<bool(const char*, std::size_t)>& piece) override {
    std::ostringstream all;
    in_.clear();
    // Back to the start, so that check() and a later read() both get the full content.
    in_.seekg(0);
    all << in_.rdbuf();
    std::string content = all.str();
    return piece(content.data(), content.size());
  }
  Error check() override {
    std::string content;
    read([&content](const char* data, std::size_t size) {
      content.assign(data, size);
      return true;
    });
    return check_(content);
  }

 private:
  // Must stay declared before in_, which is opened from path_ once the constructor's argument has
  // been moved away.
  std::string path_;
  std::ifstream in_;
  std::function<Error(const std::string&)> check_;
};

}  // namespace

OpenedHeldProgram FakeDesktop::holdProgram(const std::string& path) {
  // The verdict is looked up when the check runs, not when the file is opened, so a test can still
  // change it in between. The lambda keeps this, so the desktop must outlive the held program.
  auto held = std::make_unique<FakeHeldProgram>(path, [this, path](const std::string& content) {
    record("check " + path);
    return checkProgram ? checkProgram(content) : checkError;
  });
  if (!held->opened()) return {nullptr, Error("cannot open " + path)};
  return {std::move(held), {}};
}

OpenedProgramFile FakeDesktop::createProgramFile(const std::string& path) {
  auto file = std::make_unique<FakeProgramFile>(path, [this, path] {
    record("verify " + path);
    return verifyError;
  });
  if (!file->opened()) return {nullptr, Error("cannot create " + path)};
  return {std::move(file), {}};
}

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

void FakeDesktop::record(std::string call) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(std::move(call));
}

namespace {
// The counter separates folders made within one clock tick by this process; the exists() loop
// skips names already on disk.
std::filesystem::path freshRoot() {
  static std::atomic<int> counter{0};
  std::filesystem::path base = std::filesystem::temp_directory_path() / "zq-tests";
  std::filesystem::path dir;
  do {
    dir = base / (std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                  "-" + std::to_string(counter++));
  } while (std::filesystem::exists(dir));
  std::filesystem::create_directories(dir);
  return dir;
}
}  // namespace

// Members are built in declaration order: root exists before fakeDesktop derives its paths from
// it, and saved copies the services before the body overwrites them.
SeamsTest::SeamsTest() : root(freshRoot()), fakeDesktop(utf8Path(root)), saved(services()) {
  services().desktop = &fakeDesktop;
  services().clock = &fakeClock;
  services().state = &record;
}

SeamsTest::~SeamsTest() {
  services() = saved;
  std::error_code ignored;
  // The error_code form does not throw on a failed removal, which in a destructor would end the
  // test program.
  std::filesystem::remove_all(root, ignored);
}

std::string SeamsTest::path(const std::string& name) const {
  return joinPath(utf8Path(root), name);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string SeamsTest::readFile(const std::string& file) const {
  std::ifstream in(fsPath(file), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void SeamsTest::writeFile(const std::string& file, const std::string& text) const {
  std::filesystem::create_directories(fsPath(file).parent_path());
  std::ofstream out(fsPath(file), std::ios::binary | std::ios::trunc);
  out << text;
}

// Without a log file the list is empty, so a test can use that to show nothing was logged.
std::vector<std::string> SeamsTest::logMessages() const {
  std::vector<std::string> messages;
  std::istringstream in(readFile(logPath()));
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY-MM-DD HH:MM:SS " is 20 characters.
    messages.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return messages;
}

}  // namespace zq::testing
