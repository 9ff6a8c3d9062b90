// Fakes of the OS seams, and a fixture that installs them with a fresh record.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "seams.h"
#include "state.h"

namespace zq::testing {

// Time moves only when the program sleeps (or the test advances it).
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wallNow() override;
  void sleep(std::chrono::milliseconds duration) override;

  void advance(std::chrono::milliseconds duration);
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Runs after every sleep, with the time already moved on.
  std::function<void()> afterSleep;

 private:
  mutable std::mutex lock_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::system_clock::now()};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Records what the program asked of the desktop; folders point into a temp dir.
class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(std::string root);

  std::string localDataDir() override { return localData; }
  std::string tempDir() override { return temp; }
  std::string rustDeskConfigDir() override { return configDir; }
  std::string executablePath() override { return exePath; }
  bool rustDeskRunning() override;
  void stopRustDesk() override;
  InstalledRustDesk installedRustDesk() override { return installed; }
  // Records "end own <folder>"; ends a RustDesk that launchRustDesk started.
  int endOwnRustDesk(const std::string& folder) override;
  // A plain file opened for reading; its check records "check <path>" and
  // answers checkError, or what checkProgram says of the file's content.
  OpenedHeldProgram holdProgram(const std::string& path) override;
  Error launchRustDesk(HeldProgram& program) override;
  void openBrowser(const std::string& url) override;
  void showError(const std::string& message) override;
  void showInfo(const std::string& message) override;
  void copyToClipboard(const std::string& id) override;
  std::string machineID() override { return machine; }
  Error replaceFile(const std::string& from, const std::string& to) override;
  // ownFolderError when set, else the folder is made.
  Error makeOwnFolder(const std::string& folder) override {
    return ownFolderError ? ownFolderError : Desktop::makeOwnFolder(folder);
  }
  // A plain file; making it ready records "verify <path>" and answers verifyError.
  OpenedProgramFile createProgramFile(const std::string& path) override;

  // Calls in order, e.g. "stop", "check /x/rustdesk", "launch /x/rustdesk", "browser https://…",
  // "error <text>", "clipboard 123456".
  std::vector<std::string> calls() const;

  std::string localData, temp, configDir, exePath, machine;
  bool running = false;
  bool launched = false;  // the running RustDesk is one that launchRustDesk started
  InstalledRustDesk installed;
  Error launchError;
  Error verifyError;
  Error ownFolderError;
  Error checkError;
  std::function<Error(const std::string& content)> checkProgram;
  std::function<void()> onLaunch;
  // Runs first in every replaceFile; an error it returns fails the call.
  std::function<Error(const std::string& from, const std::string& to)> onReplace;

 private:
  void record(std::string call);
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

// Gives each test a temp folder, fake desktop and clock, and a fresh record.
class SeamsTest : public ::testing::Test {
 protected:
  SeamsTest();
  ~SeamsTest() override;

  std::string path(const std::string& name) const;
  std::string readFile(const std::string& path) const;
  void writeFile(const std::string& path, const std::string& text) const;
  // The log's lines without their time stamps.
  std::vector<std::string> logMessages() const;

  std::filesystem::path root;
  FakeClock fakeClock;
  FakeDesktop fakeDesktop;
  AssistantState record;
  Services saved;
};

}  // namespace zq::testing
