// A small console program that the Windows platform tests start as a child.
// Named tasklist.exe, clip.exe or the like it stands in for that system
// program: it appends its command line (and, as clip.exe, its standard input)
// to the file that ZQ_FAKE_RECORD names and prints ZQ_FAKE_OUTPUT. Otherwise its first
// argument says what to do:
//   args          print every argument as the C runtime read it, one a line
//   startup       print how it was asked to show its window
//   self          print the desktop's executablePath
//   signature FILE [PUBLISHER [ISSUER]]
//                 print what the program's signature check finds in FILE (codes
//                 in hex) and its verdict; exit status 0 when accepted
//   clipboard-watch FILE SECONDS
//                 create FILE once it listens, then append the clipboard's
//                 Unicode text and a line end to it at every change, for
//                 SECONDS (Wine drops a clipboard's content soon after the
//                 program that set it ends, so the content is caught as it
//                 changes)
//   run NAME=VALUE... -- PROGRAM ARGS...
//                 start PROGRAM with those environment variables set, wait for
//                 it and pass its exit code on (Wine sets some variables, such
//                 as LOCALAPPDATA, for every process that it starts itself)
//   service NAME  run as the Windows service NAME until the service manager stops it
// Named rustdesk.exe it plays RustDesk: with ZQ_CHILD_UNPACK set to a folder it
// plays RustDesk's portable packer (copies itself there, starts that copy and
// ends, ZQ_CHILD_UNPACK cleared for the copy); with ZQ_CHILD_WAIT_FILE set it writes
// "pid folder" to that file and waits to be ended; otherwise it writes an
// enc_id holding ZQ_FAKE_ID (default 123456789), sealed with the machine
// GUID, into %APPDATA%\RustDesk\config\RustDesk.toml and ends; with ZQ_CHILD_ID_AFTER
// set it first waits for that file to appear.
#include <sodium.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform.h"
#include "desktop_windows.h"
#include "signature_windows.h"
#include "text_windows.h"

namespace {

void print(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

std::wstring ownFileName() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  std::wstring full(path, n);
  std::size_t cut = full.find_last_of(L"\\/");
  std::wstring name = cut == std::wstring::npos ? full : full.substr(cut + 1);
  for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
  return name;
}

int actAsSystemProgram(const std::wstring& name) {
  std::string record = zq::utf8(GetCommandLineW());
  record += '\n';
  // Only clip reads its input: the others may have an open terminal there.
  // (Wine's cmd feeds a pipeline through a file, so any kind of handle counts.)
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  DWORD got = 0;
  if (name == L"clip.exe" && input && input != INVALID_HANDLE_VALUE &&
      GetFileType(input) != FILE_TYPE_CHAR) {
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0)
      record.append(buffer, got);
  }
  std::wstring recordPath = env(L"ZQ_FAKE_RECORD");
  if (!recordPath.empty()) {
    if (FILE* f = _wfopen(recordPath.c_str(), L"ab")) {
      std::fwrite(record.data(), 1, record.size(), f);
      std::fclose(f);
    }
  }
  print(zq::utf8(env(L"ZQ_FAKE_OUTPUT")));
  return 0;
}

void writeFile(const std::wstring& path, const std::string& text) {
  // Under a temporary name and renamed, so a reader never sees half of it.
  std::wstring partial = path + L".tmp";
  if (FILE* f = _wfopen(partial.c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

int waitToBeEnded(const std::wstring& file) {
  wchar_t folder[32768];
  DWORD n = GetCurrentDirectoryW(32768, folder);
  writeFile(file, std::to_string(GetCurrentProcessId()) + " " + zq::utf8(std::wstring(folder, n)));
  // Long enough for any test; never left behind for good.
  Sleep(120000);
  return 0;
}

// RustDesk's sealed form: "00" + Base64(secretbox with a zero nonce), keyed
// with the machine GUID's first 32 bytes.
int playRustDesk() {
  if (sodium_init() < 0) return 3;
  std::string id = zq::utf8(env(L"ZQ_FAKE_ID"));
  if (id.empty()) id = "123456789";
  std::string guid = zq::machineID();
  unsigned char key[crypto_secretbox_KEYBYTES] = {};
  std::memcpy(key, guid.data(), std::min(guid.size(), sizeof key));
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  std::string box(id.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                        reinterpret_cast<const unsigned char*>(id.data()), id.size(), nonce, key);
  std::string base64(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64.data(), base64.size(),
                    reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  base64.resize(std::strlen(base64.c_str()));

  std::filesystem::path config = std::filesystem::path(env(L"APPDATA")) / L"RustDesk" / L"config";
  std::error_code ignored;
  std::filesystem::create_directories(config, ignored);
  writeFile((config / L"RustDesk.toml").wstring(),
            "enc_id = '00" + base64 + "'\npassword = ''\n\n[options]\n");
  return 0;
}

int playRustDeskOnceThere(const std::wstring& file) {
  // Two minutes at most, like waitToBeEnded.
  for (int i = 0; i < 2400 && GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(50);
  return playRustDesk();
}

int runWithEnvironment(int argc, wchar_t** argv) {
  int i = 2;
  for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
    std::wstring pair = argv[i];
    std::size_t eq = pair.find(L'=');
    if (eq == std::wstring::npos) return 2;
    SetEnvironmentVariableW(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str());
  }
  if (i + 1 >= argc) return 2;
  zq::ChildPlan plan;
  plan.arguments.assign(argv + i + 1, argv + argc);
  plan.application = argv[i + 1];
  plan.hidden = false;
  zq::ChildResult result = zq::runChild(plan);
  if (result.error) {
    print("run: " + result.error.message() + "\n");
    return 125;
  }
  return static_cast<int>(result.exitCode);
}

std::string clipboardText() {
  std::string text;
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = zq::utf8(chars);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

std::wstring watchRecord;

LRESULT CALLBACK clipboardWatcher(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLIPBOARDUPDATE) {
    std::string line = clipboardText() + "\n";
    if (FILE* f = _wfopen(watchRecord.c_str(), L"ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

int watchClipboard(const std::wstring& file, int seconds) {
  watchRecord = file;
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = clipboardWatcher;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"ZQClipboardWatcher";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, windowClass.hInstance, nullptr);
  if (!window || !AddClipboardFormatListener(window)) return 3;
  if (FILE* f = _wfopen(file.c_str(), L"wb")) std::fclose(f);
  SetTimer(window, 1, static_cast<UINT>(seconds) * 1000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER) DispatchMessageW(&msg);
  DestroyWindow(window);
  return 0;
}

// The packer's way: the program that runs is a copy elsewhere, started by a
// process that is gone by the time anyone looks.
int unpackAndStart(const std::wstring& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::filesystem::path copy = std::filesystem::path(folder) / L"rustdesk.exe";
  std::filesystem::copy_file(std::wstring(self, n), copy,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return 3;
  SetEnvironmentVariableW(L"ZQ_CHILD_UNPACK", nullptr);
  zq::ChildPlan plan;
  plan.application = copy.wstring();
  plan.arguments = {copy.wstring()};
  plan.workingDir = folder;
  plan.wait = false;
  return zq::runChild(plan).error ? 4 : 0;
}

SERVICE_STATUS_HANDLE serviceHandle = nullptr;
HANDLE serviceStop = nullptr;
SERVICE_STATUS serviceStatus{};

void reportService(DWORD state) {
  serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  serviceStatus.dwCurrentState = state;
  serviceStatus.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(serviceHandle, &serviceStatus);
}

DWORD WINAPI serviceControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    reportService(SERVICE_STOP_PENDING);
    SetEvent(serviceStop);
  }
  return NO_ERROR;
}

std::wstring serviceName;

void WINAPI serviceMain(DWORD, wchar_t**) {
  serviceHandle = RegisterServiceCtrlHandlerExW(serviceName.c_str(), serviceControl, nullptr);
  if (!serviceHandle) return;
  serviceStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  reportService(SERVICE_RUNNING);
  // Two minutes at most, like waitToBeEnded.
  WaitForSingleObject(serviceStop, 120000);
  reportService(SERVICE_STOPPED);
}

int runAsService(const std::wstring& name) {
  serviceName = name;
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring name = ownFileName();
  if (name == L"rustdesk.exe") {
    std::wstring unpack = env(L"ZQ_CHILD_UNPACK");
    if (!unpack.empty()) return unpackAndStart(unpack);
    std::wstring waitFile = env(L"ZQ_CHILD_WAIT_FILE");
    if (!waitFile.empty()) return waitToBeEnded(waitFile);
    std::wstring after = env(L"ZQ_CHILD_ID_AFTER");
    return after.empty() ? playRustDesk() : playRustDeskOnceThere(after);
  }
  if (name != L"zq_test_child.exe") return actAsSystemProgram(name);
  std::wstring mode = argc > 1 ? argv[1] : L"";

  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) print(zq::utf8(argv[i]) + "\n");
  } else if (mode == L"startup") {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    bool useShow = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0;
    print("useshow=" + std::to_string(useShow) + " show=" + std::to_string(startup.wShowWindow) +
          " console=" + std::to_string(GetConsoleWindow() != nullptr) + "\n");
  } else if (mode == L"self") {
    print(zq::makeDesktop()->executablePath());
  } else if (mode == L"signature" && argc >= 3 && argc <= 5) {
    zq::SignatureFacts facts = zq::inspectSignature(zq::utf8(argv[2]));
    zq::SignatureVerdict verdict = zq::judgeSignature(facts, argc >= 4 ? zq::utf8(argv[3]) : "",
                                                      argc == 5 ? zq::utf8(argv[4]) : "");
    const char* verdictText = verdict == zq::SignatureVerdict::accepted ? "accepted"
                              : verdict == zq::SignatureVerdict::acceptedRevocationUnknown
                                  ? "accepted, revocation unknown"
                                  : "refused";
    char line[200];
    std::snprintf(line, sizeof line, "status %08lX without-revocation %08lX chain %08lX: %s\n",
                  static_cast<unsigned long>(facts.status),
                  static_cast<unsigned long>(facts.statusWithoutRevocation),
                  static_cast<unsigned long>(facts.chainErrors), verdictText);
    print("signer " + zq::utf8(facts.signer) + "\nissuer " + zq::utf8(facts.issuer) + "\n" + line);
    return verdict == zq::SignatureVerdict::refused ? 1 : 0;
  } else if (mode == L"clipboard-watch" && argc == 4) {
    return watchClipboard(argv[2], _wtoi(argv[3]));
  } else if (mode == L"run") {
    return runWithEnvironment(argc, argv);
  } else if (mode == L"service" && argc == 3) {
    return runAsService(argv[2]);
  } else {
    return 2;
  }
  return 0;
}
