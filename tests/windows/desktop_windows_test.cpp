// The Windows desktop against real child programs, the registry and the
// environment. Stand-ins for system programs are copies of zq_test_child.exe:
// look-alikes in the current folder, which must never run, and, where a test
// needs a system program's answer, one put in the system folder for a while.
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "paths.h"
#include "platform.h"
#include "desktop_windows.h"
#include "signature_windows.h"
#include "handles_windows.h"
#include "text_windows.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// The folder of the running test program, where the child program, the signed copies and the trust
// helper are looked up. It comes from the module path and not from the current folder, because
// SystemProgramTest changes the current folder while it runs.
fs::path testFolder() {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  return fs::path(std::wstring(self, n)).parent_path();
}

fs::path childProgram() { return testFolder() / L"zq_test_child.exe"; }

// A file that does not exist gives an empty string, not an error, so the tests can poll a record
// that has yet to appear. Binary mode keeps \r\n and program bytes as they are on disk.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line of a test can already move or open the file.
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A fresh folder under the temp folder, removed with everything in it.
class TempFolder {
 public:
  // The process id keeps parallel runs apart and the counter keeps folders within one run apart:
  // process 4242 gets zq-test-4242-1, then zq-test-4242-2. Windows reuses process ids, so whatever
  // an earlier process left under the same name is removed first.
  explicit TempFolder(const std::wstring& name = L"zq-test") {
    static int counter = 0;
    path_ = fs::temp_directory_path() / (name + L"-" + std::to_wstring(GetCurrentProcessId()) +
                                         L"-" + std::to_wstring(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw when a file is still in use; an exception out
    // of a destructor would end the whole test program.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer to the name and not a copy, so the name must outlive the object; the callers
  // pass literals. A child started in the scope inherits the value, which is how the tests tell
  // the child program what to do.
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t old[32768];
    DWORD n = GetEnvironmentVariableW(name, old, 32768);
    // A variable that was not set gives 0 and leaves old_ without a value, so the destructor
    // removes the variable again.
    if (n > 0 && n < 32768) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Splits at \n without adding an empty line for the final one, but keeps empty lines in between:
// "a\n\nb\n" gives "a", "" and "b". The argument test needs that, since one of its arguments is
// empty. A \r stays at the end of its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Polls for something that a detached process does, for at most `limit`.
template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto giveUp = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so something already done returns at once without a
  // sleep. The steady clock keeps a change of the system time from shortening or stretching the
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(ChildProcess, ArgumentsReachTheChildUnchanged) {
  // Each entry strains a quoting rule: blanks and tabs need quotes, an empty argument vanishes
  // without them, and backslashes count double only in front of a quote. The entries with & and %
  // would change if a command shell came in between.
  const std::vector<std::wstring> arguments = {
      L"plain",
      L"with blank",
      L"",
      L"tab\there",
      L"quote\"inside",
      L"\"",
      L"\\\"backslash before quote",
      L"trailing backslash\\",
      L"C:\\Program Files\\two at the end\\\\",
      L"a\\\\b\\c",
      L"https://support.example/support?bron=assistent&rustdesk_id=123#meekijken",
      L"\" & calc.exe & \"",
      L"%PATH%^|<>",
      L"\u00e9\u00e9n \u65e5\u672c",
  };
  std::vector<std::wstring> all = {childProgram().wstring(), L"args"};
  all.insert(all.end(), arguments.begin(), arguments.end());

  // What the system's own parser makes of the line...
  std::wstring line = commandLine(all);
  int count = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // Skips the program path and the word "args", which are in the line but not in the list: 16
  // parsed entries leave the 14 of the test. The strings are copied here, before LocalFree
  // releases the one block that holds them all.
  std::vector<std::wstring> back(parsed + 2, parsed + count);
  LocalFree(parsed);
  EXPECT_EQ(back, arguments);

  // ...and what a real child reads, sent back through the output pipe.
  ChildPlan plan;
  plan.arguments = all;
  plan.captureOutput = true;
  ChildResult result = runChild(plan);
  // An Error counts as true when something went wrong, so ASSERT_FALSE means success here and in
  // the tests below.
  ASSERT_FALSE(result.error) << result.error.message();
  std::vector<std::string> want;
  // The child answers with one argument per line in UTF-8. No argument in the list contains a line
  // feed, so splitting the output into lines gives back exactly the list.
  for (const std::wstring& a : arguments) want.push_back(utf8(a));
  EXPECT_EQ(lines(result.output), want);
}

TEST(ChildProcess, ArgumentWithNulIsRefusedAndNothingStarts) {
  ChildPlan plan;
  // The explicit length of 7 (3 + 1 + 3) keeps the NUL inside the string; without it the
  // constructor would stop at "cut". A command line ends at its first NUL, so such an argument
  // could only arrive shortened.
  plan.arguments = {childProgram().wstring(), L"args", std::wstring(L"cut\0off", 7)};
  plan.captureOutput = true;
  ChildResult result = runChild(plan);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.output, "");
}

TEST(ChildProcess, HiddenChildAsksForNoWindow) {
  ChildPlan plan;
  // The plan leaves `hidden` at its default, so the expected show=0 is what a caller gets without
  // asking for it.
  plan.arguments = {childProgram().wstring(), L"startup"};
  plan.captureOutput = true;
  EXPECT_EQ(runChild(plan).output, "useshow=1 show=0 console=0\n");
}

TEST(ChildProcess, StartFailureGivesTheSystemTextWithoutFullStop) {
  ChildPlan plan;
  plan.arguments = {L"zq-no-such-program-anywhere"};
  Error failed = runChild(plan).error;
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed.message().empty());
  // System messages normally end in a full stop and a line break. Both are checked, because
  // removing only the line break would leave the stop, and the text is meant to go into a longer
  // sentence or line.
  EXPECT_NE(failed.message().back(), '.');
  EXPECT_NE(failed.message().back(), '\n');
}

// Wine's ntdll exports wine_get_version and that of Windows does not. The module is loaded in
// every process, so looking it up needs no LoadLibrary and no release.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Under Wine a URL goes through winebrowser to xdg-open; the test layer puts
// a recording xdg-open first on PATH and names its record file, emptied here.
std::optional<fs::path> browserRecord() {
  wchar_t value[32768];
  DWORD n = GetEnvironmentVariableW(L"ZQ_BROWSER_RECORD", value, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  std::wstring unixPath(value, n);
  // Wine shows the Unix root as drive Z:, so /tmp/record.txt becomes Z:\tmp\record.txt. The old
  // record is removed afterwards, so call this before opening the browser, or the URL just
  // recorded is lost.
  std::replace(unixPath.begin(), unixPath.end(), L'/', L'\\');
  fs::path record = L"Z:" + unixPath;
  std::error_code ignored;
  fs::remove(record, ignored);
  return record;
}

// Copies of the child stand in for system programs; they record their
// command line (and, as clip.exe, their input) in one file. The test runs in
// a folder of its own as the current folder.
class SystemProgramTest : public ::testing::Test {
 protected:
  SystemProgramTest()
      : record_(L"ZQ_FAKE_RECORD", (folder.path() / L"record.txt").wstring()),
        output_(L"ZQ_FAKE_OUTPUT", std::nullopt) {
    wchar_t old[32768];
    DWORD n = GetCurrentDirectoryW(32768, old);
    previous_ = std::wstring(old, n);
    SetCurrentDirectoryW(folder.path().c_str());
  }
  ~SystemProgramTest() override {
    // Leaves the folder first: Windows does not remove a folder that is the current folder of a
    // process, and `folder` is deleted only after this body, when the members are destroyed.
    SetCurrentDirectoryW(previous_.c_str());
    std::error_code ignored;
    for (const fs::path& program : installed_) {
      fs::path original = program.wstring() + L".zq-original";
      if (!fs::exists(original)) continue;
      fs::remove(program, ignored);
      fs::rename(original, program, ignored);
    }
  }

  // Without a copy option copy_file throws if the target exists, so each name can be used once per
  // test.
  void lookAlike(const wchar_t* name) { fs::copy_file(childProgram(), folder.path() / name); }
  // The stand-in in the system folder itself, until the test ends. Wine
  // prefers its own built-in program unless the process started with an
  // override for the name (the test layer sets it).
  bool installInSystemFolder(const wchar_t* name) {
    wchar_t overrides[32768];
    DWORD n = GetEnvironmentVariableW(L"WINEDLLOVERRIDES", overrides, 32768);
    std::wstring wanted = std::wstring(name) + L"=n";
    // For tasklist.exe the text looked for is "tasklist.exe=n", which also matches the longer
    // "tasklist.exe=n,b". An unset variable counts as an empty text, in which nothing is found.
    if (underWine() &&
        std::wstring(overrides, n < 32768 ? n : 0).find(wanted) == std::wstring::npos) {
      return false;
    }
    fs::path program = fs::path(systemFolder()) / name;
    fs::path original = program.wstring() + L".zq-original";
    std::error_code failed;
    if (fs::exists(program) && !fs::exists(original)) fs::rename(program, original, failed);
    if (failed) return false;
    // Noted before the copy, so the destructor also restores the original when the copy itself
    // fails.
    installed_.push_back(program);
    return fs::copy_file(childProgram(), program, fs::copy_options::overwrite_existing, failed);
  }
  std::string record() const { return readText(folder.path() / L"record.txt"); }
  bool recorded() const { return fs::exists(folder.path() / L"record.txt"); }
  void clearRecord() const { fs::remove(folder.path() / L"record.txt"); }

  TempFolder folder;
  std::unique_ptr<Desktop> desktop = makeDesktop();

 private:
  ScopedEnv record_, output_;
  std::wstring previous_;
  std::vector<fs::path> installed_;
};

// Gives a marker text when the clipboard cannot be opened, so a comparison fails visibly instead
// of looking like an empty clipboard. The data handle belongs to the clipboard: it is unlocked
// after copying, but not freed.
std::wstring clipboardText() {
  std::wstring text;
  if (!OpenClipboard(nullptr)) return L"(clipboard not open)";
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = chars;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST_F(SystemProgramTest, LookAlikesInTheCurrentFolderNeverRun) {
  // The .com names are there because a search for a bare name such as "cmd" may try that extension
  // too.
  for (const wchar_t* name : {L"tasklist.exe", L"taskkill.exe", L"rundll32.exe", L"cmd.exe",
                              L"clip.exe", L"tasklist.com", L"cmd.com", L"rundll32.com"}) {
    lookAlike(name);
  }
  // The answers do not matter here. What counts is whether one of these calls starts a copy in the
  // current folder, which would then leave a record.
  desktop->rustDeskRunning();
  desktop->stopRustDesk();
  desktop->copyToClipboard("123456789");
  std::optional<fs::path> browser = browserRecord();
  const std::string url = "https://support.example/support?bron=assistent#meekijken";
  desktop->openBrowser(url);
  // openBrowser does not wait: the end is the URL at the desktop, or a look-alike's record.
  if (browser) {
    EXPECT_TRUE(eventually([&] { return recorded() || readText(*browser) == url + "\n"; }));
  }
  EXPECT_FALSE(recorded()) << record();
}

TEST_F(SystemProgramTest, SystemProgramsStartByFullPathInTheSystemFolder) {
  // The folder must come without a final backslash, since the expected paths add one themselves:
  // C:\Windows\system32 gives C:\Windows\system32\taskkill.exe.
  const std::wstring system = systemFolder();
  ASSERT_FALSE(system.empty());
  ASSERT_NE(system.back(), L'\\');
  ChildPlan plan = systemProgramPlan(L"taskkill.exe", {L"/F", L"/IM", L"rustdesk.exe"});
  // With the application given as a full path Windows does not search for the program. The first
  // argument repeats it, and the working folder is the system folder, so the caller's current
  // folder plays no part in the start.
  EXPECT_EQ(plan.application, system + L"\\taskkill.exe");
  EXPECT_EQ(plan.arguments, (std::vector<std::wstring>{system + L"\\taskkill.exe", L"/F", L"/IM",
                                                       L"rustdesk.exe"}));
  EXPECT_EQ(plan.workingDir, system);
  EXPECT_TRUE(plan.hidden);
}

TEST_F(SystemProgramTest, RustDeskRunningReadsTasklistOutput) {
  if (!installInSystemFolder(L"tasklist.exe")) {
    GTEST_SKIP() << "no stand-in in the system folder (Wine: WINEDLLOVERRIDES=tasklist.exe=n,b)";
  }
  // Far more than a pipe holds, so a child that blocks on a full pipe shows.
  const std::string padding(20000, 'x');
  struct Case {
    std::string output;
    bool running;
  };
  for (const Case& c : {
           Case{"", false},
           Case{"INFO: No tasks are running which match the specified criteria.\r\n", false},
           Case{"rustdesk.exe                  4242 Console    1     20.000 K\r\n", true},
           Case{"RustDesk.exe                  4242 Console    1     20.000 K\r\n", true},
           Case{padding + "\r\nRUSTDESK.EXE 1 Console\r\n", true},
           Case{"rustdesk.ex\r\n", false},
       }) {
    // Starts each case without a record, so the first line read below belongs to this case's
    // command.
    clearRecord();
    ScopedEnv output(L"ZQ_FAKE_OUTPUT", wide(c.output));
    EXPECT_EQ(desktop->rustDeskRunning(), c.running) << c.output.substr(0, 60);
    EXPECT_EQ(lines(record()).at(0),
              utf8(systemFolder()) + R"(\tasklist.exe /FI "IMAGENAME eq rustdesk.exe" /NH)");
  }
}

TEST_F(SystemProgramTest, ClipboardHoldsExactlyTheIDAndNothingElseGetsOn) {
  // A known text goes in first, so a refused value must leave it standing; clearing the clipboard
  // would fail the test as well.
  ASSERT_TRUE(setClipboardText(L"vorige inhoud"));
  for (std::string bad :
       std::vector<std::string>{"", "12345", "12345678901", "12345a", " 123456", "123456 ",
                                "123456\n", "123456&calc", "123456|clip", "\"123456\"",
                                "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95"
                                "\xef\xbc\x96"}) {
    desktop->copyToClipboard(bad);
    EXPECT_EQ(clipboardText(), L"vorige inhoud") << "took: " << bad;
  }
  // Ten digits are taken, while five and eleven were refused above, as were digits with a blank, a
  // line feed or any other character beside them.
  desktop->copyToClipboard("1234567890");
  EXPECT_EQ(clipboardText(), L"1234567890");
}

TEST(RustDeskProcess, LaunchedInItsOwnFolderAndEndedByTaskkill) {
  TempFolder folder;
  // The blank and the accent make sure that the launch passes on a folder name which needs both
  // quoting and Unicode.
  fs::path home = folder.path() / L"met spatie \u00e9n accent";
  fs::create_directories(home);
  fs::path program = home / L"rustdesk.exe";
  fs::copy_file(childProgram(), program);
  fs::path pidFile = folder.path() / L"pid.txt";

  // The child takes its wait mode from the environment here, since
  // launchRustDesk passes no arguments.
  ScopedEnv mode(L"ZQ_CHILD_WAIT_FILE", pidFile.wstring());
  std::unique_ptr<Desktop> desktop = makeDesktop();
  OpenedHeldProgram held = desktop->holdProgram(utf8(program.wstring()));
  ASSERT_FALSE(held.error) << held.error.message();
  ASSERT_FALSE(desktop->launchRustDesk(*held.program));
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));

  std::string text = readText(pidFile);
  // The child writes its process id, a blank and its current folder. The split is at the first
  // blank because the folder has blanks of its own: in "4242 C:\x\met spatie" the id is 4242 and
  // the rest is the folder.
  std::size_t blank = text.find(' ');
  DWORD pid = static_cast<DWORD>(std::stoul(text.substr(0, blank)));
  EXPECT_EQ(fs::path(wide(text.substr(blank + 1))), home);

  // Opened before the stop, since an open handle keeps the process object alive. The wait below
  // then concerns this very process, even after it has ended, and its id cannot pass to another
  // one meanwhile.
  KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  ASSERT_TRUE(process);
  desktop->stopRustDesk();
  EXPECT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
}

TEST(RustDeskProcess, AMissingProgramCannotBeHeld) {
  TempFolder folder;
  OpenedHeldProgram held =
      makeDesktop()->holdProgram(utf8((folder.path() / L"rustdesk.exe").wstring()));
  ASSERT_TRUE(held.error);
  // A failed hold gives an error and no program, so nothing is left that could be handed to
  // launchRustDesk.
  EXPECT_FALSE(held.program);
  EXPECT_FALSE(held.error.message().empty());
}

TEST(Browser, OpenBrowserReachesTheDesktop) {
  std::optional<fs::path> record = browserRecord();
  if (!record) GTEST_SKIP() << "ZQ_BROWSER_RECORD not set (the test layer sets it)";
  const std::string url =
      "https://support.example/support?bron=assistent&rustdesk_id=123456789#meekijken";
  auto started = std::chrono::steady_clock::now();
  makeDesktop()->openBrowser(url);
  // It does not wait for the browser.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Waits for the line feed and not just for the file, because the file can exist before the whole
  // URL is in it. The exact comparison then also shows that the URL was opened once.
  ASSERT_TRUE(eventually([&] { return readText(*record).find('\n') != std::string::npos; }));
  EXPECT_EQ(readText(*record), url + "\n");
}

TEST(MachineID, IsWinesMachineGuid) {
  std::string id = machineID();
  // A GUID as text has 32 hexadecimal digits and 4 hyphens, 36 characters, in groups of
  // 8-4-4-4-12. That puts the hyphens at positions 8, 13, 18 and 23. The size is asserted first,
  // so the loop sees the full text.
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(hyphen ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i]))) << id;
  }
  // The same value as the system's own reg tool shows.
  ChildPlan plan;
  plan.arguments = {L"reg", L"query", L"HKLM\\SOFTWARE\\Microsoft\\Cryptography", L"/v",
                    L"MachineGuid"};
  plan.captureOutput = true;
  EXPECT_NE(runChild(plan).output.find(id), std::string::npos);
}

TEST(MachineID, RegistryTextTakesOnlyStrings) {
  // The process id gives each run its own key, so runs at the same time do not write each other's
  // values.
  const std::wstring keyName =
      L"Software\\ZQ Support tests\\" + std::to_wstring(GetCurrentProcessId());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto setRaw = [&](const wchar_t* name, DWORD type, const void* data, DWORD size) {
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  };
  // The registry counts bytes and stores what it is given, with or without a terminator: "c0ffee"
  // is 14 bytes with its NUL and 12 without. The second form checks that the reader goes by the
  // stored size.
  auto setText = [&](const wchar_t* name, DWORD type, const std::wstring& text, bool nul = true) {
    setRaw(name, type, text.c_str(),
           static_cast<DWORD>((text.size() + (nul ? 1 : 0)) * sizeof(wchar_t)));
  };
  // With its terminator this value takes 10,002 bytes, so a reader with a small fixed buffer would
  // fail on it or cut it short.
  const std::wstring longText(5000, L'a');
  DWORD number = 42;
  setText(L"plain", REG_SZ, L"c0ffee00-1234");
  setText(L"padded", REG_SZ, L" \t c0ffee00-1234 \r\n");
  setText(L"unterminated", REG_SZ, L"c0ffee", false);
  setText(L"empty", REG_SZ, L"");
  setText(L"long", REG_SZ, longText);
  setText(L"expand", REG_EXPAND_SZ, L"c0ffee");
  // The length of 8 keeps both NULs after the six letters; a plain literal would end at the first.
  setText(L"multi", REG_MULTI_SZ, std::wstring(L"c0ffee\0\0", 8));
  setRaw(L"number", REG_DWORD, &number, sizeof number);
  RegCloseKey(key);

  struct Case {
    const wchar_t* name;
    std::string want;
  };
  for (const Case& c :
       {Case{L"plain", "c0ffee00-1234"}, Case{L"padded", "c0ffee00-1234"},
        Case{L"unterminated", "c0ffee"}, Case{L"empty", ""}, Case{L"long", utf8(longText)},
        Case{L"expand", ""}, Case{L"multi", ""}, Case{L"number", ""}, Case{L"missing", ""}}) {
    // Only REG_SZ gives text, with white space around it removed. Another type, an empty value and
    // a missing value all give the same empty string, so a caller cannot tell them apart.
    EXPECT_EQ(readRegistryText(HKEY_CURRENT_USER, keyName.c_str(), c.name, KEY_WOW64_64KEY), c.want)
        << utf8(c.name);
  }
  EXPECT_EQ(readRegistryText(HKEY_CURRENT_USER, (keyName + L"\\nothing").c_str(), L"plain",
                             KEY_WOW64_64KEY),
            "");
  // Removes the shared parent key with everything below it, so the registry keeps nothing of this
  // test.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZQ Support tests");
}

TEST(Folders, ComeFromTheEnvironment) {
  // One desktop serves all the blocks below, so this also checks that the folders are read from
  // the environment at each call and not remembered from when the desktop was made.
  std::unique_ptr<Desktop> desktop = makeDesktop();
  {
    ScopedEnv local(L"LOCALAPPDATA", L"C:\\Users\\J\u00f6ran\\AppData\\Local");
    ScopedEnv roaming(L"APPDATA", L"C:\\Users\\J\u00f6ran\\AppData\\Roaming");
    EXPECT_EQ(desktop->localDataDir(), "C:\\Users\\J\xc3\xb6ran\\AppData\\Local");
    EXPECT_EQ(desktop->rustDeskConfigDir(),
              "C:\\Users\\J\xc3\xb6ran\\AppData\\Roaming\\RustDesk\\config");
  }
  {
    ScopedEnv local(L"LOCALAPPDATA", std::nullopt);
    ScopedEnv roaming(L"APPDATA", std::nullopt);
    EXPECT_EQ(desktop->localDataDir(), "");
    // Without APPDATA the result is a relative path and not an empty string, unlike localDataDir.
    EXPECT_EQ(desktop->rustDeskConfigDir(), "RustDesk\\config");
  }
  {
    TempFolder folder(L"tijdelijk \u00e9\u00e9n");
    ScopedEnv tmp(L"TMP", folder.path().wstring());
    ScopedEnv temp(L"TEMP", folder.path().wstring());
    // The system reports the temp folder with a final backslash. Dividing by an empty path adds
    // one to the expected side; without it the two paths would compare as different.
    EXPECT_EQ(fs::path(wide(desktop->tempDir())), folder.path() / L"");
  }
}

// Wine cannot start a program from beyond MAX_PATH; only Windows shows the long path.
TEST(ExecutablePath, KeepsNonASCIIPaths) {
  TempFolder folder;
  fs::path deep = folder.path();
  // Each round adds 17 characters, the separator included, so the three folders add 51.
  for (int i = 0; i < 3; ++i) deep /= L"map met \u00e9\u00e9n \u65e5\u672c " + std::to_wstring(i);
  fs::create_directories(deep);
  fs::path program = deep / L"zq_test_child.exe";
  fs::copy_file(childProgram(), program);

  ChildPlan plan;
  plan.application = program.wstring();
  plan.arguments = {program.wstring(), L"self"};
  plan.captureOutput = true;
  ChildResult result = runChild(plan);
  ASSERT_FALSE(result.error) << result.error.message();
  // The child prints its path without a line feed, so the whole output is compared as it is.
  EXPECT_EQ(result.output, utf8(program.wstring()));
}

TEST(FileReplacement, ReplacesInOneStepOrSaysWhy) {
  TempFolder folder;
  std::unique_ptr<Desktop> desktop = makeDesktop();
  fs::path from = folder.path() / L"rustdesk.exe.part", to = folder.path() / L"rustdesk.exe";
  writeText(from, "nieuw");
  writeText(to, "oud");
  ASSERT_FALSE(desktop->replaceFile(utf8(from.wstring()), utf8(to.wstring())));
  EXPECT_EQ(readText(to), "nieuw");
  // A successful replacement moves the file: the new content is in place and the .part file is
  // gone. The second call below relies on that to fail for want of a source.
  EXPECT_FALSE(fs::exists(from));

  Error missing = desktop->replaceFile(utf8(from.wstring()), utf8(to.wstring()));
  EXPECT_TRUE(missing);
  // The failed call must leave the target alone, so the earlier content is still there.
  EXPECT_EQ(readText(to), "nieuw");
}

// Signed copies of the child (make-signed.sh): under the test root, and under
// a root nobody trusts. The test root is trusted in the test prefix's machine
// Root store through the zq-trust-root helper for the whole run, from before
// the first test: a process reads that store once, when it first builds a
// chain (a WinHTTP exchange does), and a root added later stays unknown to it.
class SigningRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    if (fs::exists(testFolder() / L"signed.exe")) trusted = trustRoot(L"add");
  }
  void TearDown() override {
    // Removes the root only if this run added it, so a failed or skipped SetUp takes nothing out
    // of the store.
    if (trusted) trustRoot(L"remove");
    trusted = false;
  }
  // Static, because the tests have no pointer to the environment object. It is false both when
  // there are no signed copies and when the helper failed; SignatureTest::SetUp tells the two
  // apart by looking for signed.exe.
  static inline bool trusted = false;

 private:
  static bool trustRoot(const wchar_t* action) {
    ChildPlan plan;
    plan.application = (testFolder() / L"zq-trust-root.exe").wstring();
    plan.arguments = {plan.application, action, (testFolder() / L"signed-ca.der").wstring()};
    ChildResult result = runChild(plan);
    // Both must hold: the helper started at all, and it ended with exit code 0.
    return !result.error && result.exitCode == 0;
  }
};
// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest owns the object from here on and deletes it; the variable exists only for the
// registration.
[[maybe_unused]] ::testing::Environment* const signingRoot =
    ::testing::AddGlobalTestEnvironment(new SigningRoot);

class SignatureTest : public zq::testing::SeamsTest {
 protected:
  // Missing signed copies, or a Windows account that may not add a root, skip the test. Under Wine
  // the root can be added, so there a missing root is a failure and does not pass unnoticed as a
  // skip.
  void SetUp() override {
    if (!fs::exists(testFolder() / L"signed.exe")) {
      GTEST_SKIP() << "no signed copies (openssl, osslsigncode)";
    }
    // Trusting a root in the machine's store takes an administrator on Windows.
    if (!SigningRoot::trusted && !underWine()) {
      GTEST_SKIP() << "the test root cannot be trusted here";
    }
    ASSERT_TRUE(SigningRoot::trusted) << "the test root could not be trusted in the Wine prefix";
  }
  static std::string file(const wchar_t* name) { return utf8((testFolder() / name).wstring()); }
};

TEST_F(SignatureTest, TrustedSignatureOfThePinnedPublisherAndIssuerIsTheOnlyOneAccepted) {
  TempFolder folder;
  fs::path garbage = folder.path() / L"rustdesk.exe.part";
  writeText(garbage, std::string(2000, 'x'));
  const std::string root = "ZQ Support Test Root";
  // An empty publisher or issuer means that the name is not compared. So signed-other.exe passes
  // without names, being validly signed under the trusted root, but fails as soon as "ZQ Test
  // Publisher" is asked for.
  struct Case {
    std::string path;
    std::string publisher, issuer;
    bool accepted;
  };
  for (const Case& c : {
           Case{file(L"signed.exe"), "", "", true},
           Case{file(L"signed.exe"), "ZQ Test Publisher", root, true},
           Case{file(L"signed.exe"), "ZQ Test Publisher", "ZQ Support Untrusted Root", false},
           Case{file(L"signed.exe"), "ZQ Other Publisher", root, false},
           Case{file(L"signed-other.exe"), "ZQ Test Publisher", root, false},
           Case{file(L"signed-other.exe"), "", "", true},
           // Wine's WinVerifyTrust lets this root pass; the chain check does not.
           Case{file(L"signed-untrusted.exe"), "", "", false},
           Case{file(L"signed-untrusted.exe"), "ZQ Test Publisher", "ZQ Support Untrusted Root",
                false},
           Case{file(L"signed-tampered.exe"), "", "", false},
           Case{utf8(childProgram().wstring()), "", "", false},
           Case{utf8(garbage.wstring()), "", "", false},
           Case{utf8((folder.path() / L"nothing.exe").wstring()), "", "", false},
       }) {
    Error refused = verifySignature(c.path, c.publisher, c.issuer);
    EXPECT_EQ(!refused, c.accepted) << c.path << " / " << c.publisher << " / " << c.issuer;
    if (refused) {
      // Every refusal gives the user the same text, whatever the cause; the codes that tell the
      // causes apart go to the log, which the next test reads.
      EXPECT_EQ(refused.message(), unsignedDownloadText);
    }
  }
}

TEST_F(SignatureTest, EveryRefusalLogsItsCodes) {
  const std::string root = "ZQ Support Test Root";
  ASSERT_TRUE(verifySignature(file(L"signed-tampered.exe"), "", ""));
  ASSERT_TRUE(verifySignature(file(L"signed-untrusted.exe"), "", ""));
  ASSERT_TRUE(verifySignature(file(L"signed.exe"), "ZQ Other Publisher", root));
  ASSERT_TRUE(verifySignature(file(L"signed.exe"), "ZQ Test Publisher", "Another Root"));
  ASSERT_FALSE(verifySignature(file(L"signed.exe"), "ZQ Test Publisher", root));
  std::vector<std::string> logged = logMessages();
  // Four refusals and one acceptance must give four lines: one per refusal, none for the accepted
  // file. This is an assertion because the checks below index the list.
  ASSERT_EQ(logged.size(), 4u) << ::testing::PrintToString(logged);
  const std::string prefix = "handtekening afgewezen: code 0x";
  // Searching backwards from position 0 can only match at the start, so this checks that the line
  // begins with the prefix.
  for (const std::string& line : logged) EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The altered file fails on its own code; the others verify (code 0)
  // and fail on their chain, on the publisher, and on the issuer.
  EXPECT_EQ(logged[0].find("code 0x00000000"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("uitgever klopt true, uitgevende CA klopt true"), std::string::npos)
      << logged[1];
  EXPECT_NE(logged[2].find("uitgever klopt false, uitgevende CA klopt true"), std::string::npos)
      << logged[2];
  EXPECT_NE(logged[3].find("uitgever klopt true, uitgevende CA klopt false"), std::string::npos)
      << logged[3];
}

// Every way to put another file in the checked one's place, tried while it
// is held; all must fail.
std::vector<std::string> swapsThatWorked(const fs::path& held, const fs::path& other) {
  // Names the attempts that succeeded, so a failing test shows which one. When all are refused,
  // both files are as they were and the function can be called again with the same paths.
  std::vector<std::string> worked;
  if (MoveFileExW(other.c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING))
    worked.push_back("replace");
  fs::path aside = held.parent_path() / L"aside.exe";
  if (MoveFileExW(held.c_str(), aside.c_str(), 0)) worked.push_back("rename");
  if (DeleteFileW(held.c_str())) worked.push_back("delete");
  // Shares everything, so this open itself does not get in anyone's way: if it is refused, that
  // comes from the sharing which the holder allows.
  KernelHandle writer(CreateFileW(held.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // CreateFileW reports failure as INVALID_HANDLE_VALUE and not as null, so testing for a null
  // handle would miss it.
  if (writer.get() != INVALID_HANDLE_VALUE) worked.push_back("write");
  return worked;
}

TEST_F(SignatureTest, WhatWasCheckedIsWhatStarts) {
  TempFolder folder;
  fs::path program = folder.path() / L"rustdesk.exe";
  fs::copy_file(testFolder() / L"signed.exe", program);
  fs::path unsignedCopy = folder.path() / L"unsigned.exe";
  fs::copy_file(childProgram(), unsignedCopy);
  const std::string checkedBytes = readText(program);
  fs::path pidFile = folder.path() / L"pid.txt";
  ScopedEnv mode(L"ZQ_CHILD_WAIT_FILE", pidFile.wstring());

  std::unique_ptr<Desktop> desktop = makeDesktop();
  OpenedHeldProgram held = desktop->holdProgram(utf8(program.wstring()));
  ASSERT_FALSE(held.error) << held.error.message();
  ASSERT_FALSE(held.program->check());
  std::string read;
  // The callback receives the content in pieces and returns true to ask for the next. The pieces
  // together must equal the bytes read from the path before the file was held.
  ASSERT_TRUE(held.program->read([&read](const char* data, std::size_t size) {
    read.append(data, size);
    return true;
  }));
  EXPECT_EQ(read, checkedBytes);

  // Between the check and the start, the file stays what was checked.
  EXPECT_EQ(swapsThatWorked(program, unsignedCopy), std::vector<std::string>{});
  ASSERT_FALSE(desktop->launchRustDesk(*held.program));
  // Lets go only after the start, so the file was held without a gap from the check until the
  // process existed.
  held.program.reset();
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));
  // stoul stops at the first character that is not a digit, so the folder after the process id
  // does no harm here.
  DWORD pid = static_cast<DWORD>(std::stoul(readText(pidFile)));
  KernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  ASSERT_TRUE(process);
  TerminateProcess(process.get(), 0);
  // Waits for the end of the process, because Windows does not delete the file of a running
  // program and the temp folder is removed when the test ends.
  WaitForSingleObject(process.get(), 20000);
  EXPECT_EQ(readText(program), checkedBytes);
}

TEST_F(SignatureTest, ADownloadIsCheckedThroughTheHandleItIsWrittenWith) {
  TempFolder folder;
  fs::path partial = folder.path() / L"rustdesk.exe.part";
  fs::path unsignedCopy = folder.path() / L"unsigned.exe";
  fs::copy_file(childProgram(), unsignedCopy);
  struct Case {
    const wchar_t* source;
    bool accepted;
  };
  for (const Case& c : {Case{L"signed.exe", true}, Case{L"signed-tampered.exe", false}}) {
    std::string bytes = readText(testFolder() / c.source);
    // The desktop is a temporary and is gone after this statement; the opened file must work
    // without it.
    OpenedProgramFile opened = makeDesktop()->createProgramFile(utf8(partial.wstring()));
    ASSERT_FALSE(opened.error) << opened.error.message();
    ASSERT_TRUE(opened.file->write(bytes.data(), bytes.size()));
    // While it is written and checked, nobody else writes, replaces or removes it.
    EXPECT_EQ(swapsThatWorked(partial, unsignedCopy), std::vector<std::string>{});
    ASSERT_TRUE(opened.file->close());
    // makeReady comes after close, so the judgement covers the complete content. A refusal does
    // not remove the file: its bytes are compared below for both cases.
    EXPECT_EQ(!opened.file->makeReady(), c.accepted) << utf8(c.source);
    // Releases the file before it is read through its path, and before the next round creates a
    // file with the same name.
    opened.file.reset();
    EXPECT_EQ(readText(partial), bytes);
  }
}

TEST_F(SignatureTest, InspectionFindsTheSignerItsIssuerAndTheTrustOfItsChain) {
  SignatureFacts good = inspectSignature(file(L"signed.exe"));
  EXPECT_EQ(good.signer, L"ZQ Test Publisher");
  EXPECT_EQ(good.issuer, L"ZQ Support Test Root");
  EXPECT_TRUE(good.chainTrusted);

  // This signer has the same name as the one above, so only the chain tells the two files apart.
  SignatureFacts untrusted = inspectSignature(file(L"signed-untrusted.exe"));
  EXPECT_EQ(untrusted.signer, L"ZQ Test Publisher");
  EXPECT_FALSE(untrusted.chainTrusted);
  // chainErrors is a set of flags, so this tests one bit and leaves room for others beside it.
  EXPECT_TRUE(untrusted.chainErrors & CERT_TRUST_IS_UNTRUSTED_ROOT);

  EXPECT_NE(inspectSignature(file(L"signed-tampered.exe")).status, ERROR_SUCCESS);
  EXPECT_EQ(inspectSignature(utf8(childProgram().wstring())).status, TRUST_E_NOSIGNATURE);
}

TEST(SignatureJudgement, RevocationOutOfReachAloneDoesNotRefuse) {
  using V = SignatureVerdict;
  constexpr LONG ok = ERROR_SUCCESS;
  // Made-up facts in place of files, so outcomes can be tested that a test machine cannot easily
  // produce. `status` is the result with the revocation check and `withoutRevocation` the result
  // without it. The two defaults at the end let most rows leave out the issuer.
  struct Case {
    const char* name;
    LONG status, withoutRevocation;
    bool trusted;
    std::wstring signer;
    std::string publisher;
    V verdict;
    std::wstring issuerName = L"Purslane CA";
    std::string issuer = "";
  };
  for (const Case& c : {
           Case{"valid", ok, ok, true, L"Purslane Ltd", "", V::accepted},
           Case{"valid, pinned", ok, ok, true, L"Purslane Ltd", "Purslane Ltd", V::accepted},
           Case{"pin is the whole name", ok, ok, true, L"Purslane Ltd", "Purslane", V::refused},
           Case{"pin is exact", ok, ok, true, L"Purslane Ltd", "purslane ltd", V::refused},
           Case{"no signer name", ok, ok, true, L"", "Purslane Ltd", V::refused},
           Case{"pin in UTF-8", ok, ok, true, L"\u00c9\u00e9n B.V.", "\xc3\x89\xc3\xa9n B.V.",
                V::accepted},
           Case{"untrusted chain", ok, ok, false, L"Purslane Ltd", "", V::refused},
           Case{"revoked", CERT_E_REVOKED, CERT_E_REVOKED, true, L"Purslane Ltd", "", V::refused},
           Case{"revoked (crypt)", CRYPT_E_REVOKED, ok, true, L"Purslane Ltd", "", V::refused},
           Case{"not signed", TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE, false, L"", "", V::refused},
           Case{"altered", TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST, true, L"Purslane Ltd", "",
                V::refused},
           Case{"untrusted root", CERT_E_UNTRUSTEDROOT, CERT_E_UNTRUSTEDROOT, false,
                L"Purslane Ltd", "", V::refused},
           Case{"expired", CERT_E_EXPIRED, CERT_E_EXPIRED, true, L"Purslane Ltd", "", V::refused},
           Case{"revocation server unreachable", CERT_E_REVOCATION_FAILURE, ok, true,
                L"Purslane Ltd", "Purslane Ltd", V::acceptedRevocationUnknown},
           Case{"revocation offline", CRYPT_E_REVOCATION_OFFLINE, ok, true, L"Purslane Ltd", "",
                V::acceptedRevocationUnknown},
           Case{"no revocation check", CRYPT_E_NO_REVOCATION_CHECK, ok, true, L"Purslane Ltd", "",
                V::acceptedRevocationUnknown},
           Case{"unreachable, and altered", CERT_E_REVOCATION_FAILURE, TRUST_E_BAD_DIGEST, true,
                L"Purslane Ltd", "", V::refused},
           Case{"unreachable, and expired", CERT_E_REVOCATION_FAILURE, CERT_E_EXPIRED, true,
                L"Purslane Ltd", "", V::refused},
           Case{"unreachable, untrusted chain", CERT_E_REVOCATION_FAILURE, ok, false,
                L"Purslane Ltd", "", V::refused},
           Case{"unreachable, other publisher", CERT_E_REVOCATION_FAILURE, ok, true, L"Other Ltd",
                "Purslane Ltd", V::refused},
           Case{"pinned with its issuer", ok, ok, true, L"Purslane Ltd", "Purslane Ltd",
                V::accepted, L"Purslane CA", "Purslane CA"},
           // The same signer's name from another CA.
           Case{"another issuer", ok, ok, true, L"Purslane Ltd", "Purslane Ltd", V::refused,
                L"Lookalike CA", "Purslane CA"},
           Case{"issuer is exact", ok, ok, true, L"Purslane Ltd", "Purslane Ltd", V::refused,
                L"Purslane CA", "purslane ca"},
           Case{"no issuer name", ok, ok, true, L"Purslane Ltd", "Purslane Ltd", V::refused, L"",
                "Purslane CA"},
           Case{"unreachable, other issuer", CERT_E_REVOCATION_FAILURE, ok, true, L"Purslane Ltd",
                "Purslane Ltd", V::refused, L"Other CA", "Purslane CA"},
       }) {
    SignatureFacts facts;
    facts.status = c.status;
    facts.statusWithoutRevocation = c.withoutRevocation;
    facts.chainTrusted = c.trusted;
    facts.signer = c.signer;
    facts.issuer = c.issuerName;
    // Unknown revocation is accepted only if the check without revocation succeeds, the chain is
    // trusted and the requested names match. CERT_E_REVOCATION_FAILURE with ok gives
    // acceptedRevocationUnknown, but with TRUST_E_BAD_DIGEST it is refused. CRYPT_E_REVOKED is
    // refused even with ok beside it, because it is a definite answer and not a missing one.
    EXPECT_EQ(judgeSignature(facts, c.publisher, c.issuer), c.verdict) << c.name;
  }
}

// RustDesk's portable packer starts the real program from another folder and
// ends: the close-up still finds that copy through the process it launched,
// and leaves a RustDesk that this run did not start.
TEST(RustDeskProcess, TheCloseUpEndsTheCopyThePackerStartedAndNothingElse) {
  TempFolder folder;
  const fs::path work = folder.path() / L"RIReravir";
  const fs::path unpacked = folder.path() / L"rustdesk";
  const fs::path elsewhere = folder.path() / L"elders";
  // Both folders get a rustdesk.exe, so the name of the program alone cannot tell the run's own
  // process from the stranger.
  for (const fs::path& dir : {work, elsewhere}) {
    fs::create_directories(dir);
    fs::copy_file(childProgram(), dir / L"rustdesk.exe");
  }
  const fs::path copyPid = folder.path() / L"copy.txt";
  const fs::path strangerPid = folder.path() / L"stranger.txt";
  {
    // Set for this block only, so the stranger writes to its own file. It also starts before
    // ZQ_CHILD_UNPACK is set and therefore does not unpack anything.
    ScopedEnv wait(L"ZQ_CHILD_WAIT_FILE", strangerPid.wstring());
    ChildPlan plan;
    plan.application = (elsewhere / L"rustdesk.exe").wstring();
    plan.arguments = {plan.application};
    plan.wait = false;
    ASSERT_FALSE(runChild(plan).error);
  }
  // Makes the launched child act as the packer, with `unpacked` as the folder for its copy. The
  // copy inherits the wait file and writes its process id there.
  ScopedEnv unpack(L"ZQ_CHILD_UNPACK", unpacked.wstring());
  ScopedEnv wait(L"ZQ_CHILD_WAIT_FILE", copyPid.wstring());
  std::unique_ptr<Desktop> desktop = makeDesktop();
  OpenedHeldProgram held = desktop->holdProgram(utf8((work / L"rustdesk.exe").wstring()));
  ASSERT_FALSE(held.error) << held.error.message();
  ASSERT_FALSE(desktop->launchRustDesk(*held.program));
  held.program.reset();
  ASSERT_TRUE(eventually([&] { return fs::exists(copyPid) && fs::exists(strangerPid); }));
  auto process = [](const fs::path& file) {
    DWORD pid = static_cast<DWORD>(std::stoul(readText(file)));
    return KernelHandle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  };
  // Both handles are taken while the processes still run, so the checks after the close-up look at
  // these two and not at a later process with the same id.
  KernelHandle copy = process(copyPid);
  KernelHandle stranger = process(strangerPid);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(stranger);

  // The argument is the folder of the launched program, although the copy runs from `unpacked`. At
  // least one is expected and not exactly one, because the count may include more than the copy.
  EXPECT_GE(desktop->endOwnRustDesk(utf8(work.wstring())), 1);
  EXPECT_EQ(WaitForSingleObject(copy.get(), 20000), WAIT_OBJECT_0);
  // A wait of 0 only asks for the state: WAIT_TIMEOUT means that the stranger still runs. The copy
  // has ended by now, so the close-up has had its effect.
  EXPECT_EQ(WaitForSingleObject(stranger.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(stranger.get(), 0);
  WaitForSingleObject(stranger.get(), 20000);
}

// Wine's service manager plays an installed RustDesk's: a stand-in service
// registered with sc, which the program only asks about.
TEST(InstalledRustDesk, TheServiceManagerTellsWhetherTheServiceIsThereAndRuns) {
  EXPECT_FALSE(makeDesktop()->installedRustDesk().found);
  const std::wstring name = L"ZQTestRustDesk" + std::to_wstring(GetCurrentProcessId());
  EXPECT_FALSE(findRustDeskService(name.c_str()).found);

  // The program path is quoted inside the value, because the service manager stores program and
  // arguments as one command line. sc takes "binpath=" and its value as two separate arguments.
  const std::wstring binary = quoteArgument(childProgram().wstring()) + L" service " + name;
  ChildResult created =
      runChild(systemProgramPlan(L"sc.exe", {L"create", name, L"binpath=", binary}));
  ASSERT_FALSE(created.error);
  ASSERT_EQ(created.exitCode, 0u);
  // Cleans up in a destructor, so the service also goes when an ASSERT leaves the test early. It
  // is stopped first, because a service that is marked for deletion stays until it has stopped.
  struct Removed {
    std::wstring name;
    ~Removed() {
      runChild(systemProgramPlan(L"sc.exe", {L"stop", name}));
      runChild(systemProgramPlan(L"sc.exe", {L"delete", name}));
    }
  } removed{name};

  InstalledRustDesk stopped = findRustDeskService(name.c_str());
  EXPECT_TRUE(stopped.found);
  EXPECT_FALSE(stopped.running);
  const std::string folder = "\\ServiceProfiles\\LocalService\\AppData\\Roaming\\RustDesk\\config";
  // Only the end is compared, since the part before it depends on where Windows is installed. The
  // folder belongs to the LocalService account and not to the user who runs the test.
  EXPECT_TRUE(stopped.configDir.ends_with(folder)) << stopped.configDir;

  ChildResult started = runChild(systemProgramPlan(L"sc.exe", {L"start", name}));
  ASSERT_FALSE(started.error);
  // sc returns once the start has been requested, while the service may still be starting, so the
  // running state is polled for.
  EXPECT_TRUE(eventually([&] { return findRustDeskService(name.c_str()).running; }));
}

}  // namespace
}  // namespace zq
