// The Windows desktop: folders, RustDesk's process, browser, clipboard,
// message box, and the check of a downloaded program.
#include "platform_windows.h"

#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>


#include "paths.h"
#include "patterns.h"
#include "platform.h"
#include "settings.h"
#include "text_windows.h"

namespace zq {

namespace {

// An unset variable and an empty one both come back as an empty string. A value of 100 characters
// does not fit the first buffer of 64, so n is 101; the second call then returns 100 and the
// string is cut to that. It loops rather than retrying once because the value may grow between two
// calls.
std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    // Too small: n is the size needed, terminator included.
    if (n >= value.size()) {
      value.resize(n);
      continue;
    }
    value.resize(n);
    return value;
  }
}

// Folds only A to Z and leaves all other bytes alone, so the result does not depend on the locale
// and bytes above 127 in a child's output pass through unchanged.
std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Closes the state that WinVerifyTrust keeps between its calls.
class TrustState {
 public:
  // Keeps a reference to the data, not a copy, because the state handle to be closed sits inside
  // it. The WINTRUST_DATA must therefore outlive this object.
  TrustState(GUID action, WINTRUST_DATA& data) : action_(action), data_(data) {}
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }

 private:
  GUID action_;
  WINTRUST_DATA& data_;
};

// The pointer leads into the state held by WinVerifyTrust, so it is valid only until TrustState
// closes that state. Null when there is no provider data or no signer.
CRYPT_PROVIDER_SGNR* firstSigner(HANDLE stateData) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(stateData);
  return provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
}

// WinVerifyTrust already requires a chain to a trusted root; some
// implementations (Wine among them) let an untrusted root pass, so the
// signer's chain is looked at once more.
bool chainIsTrusted(const CRYPT_PROVIDER_SGNR* signer) {
  // Only these bits reject the chain here. Others, such as an expired certificate or an unknown
  // revocation status, are left to the verdict of WinVerifyTrust, which can accept an expired
  // certificate if the signature was timestamped in time.
  constexpr DWORD fatal = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                          CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                          CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_EXPLICIT_DISTRUST;
  return signer && signer->pChainContext &&
         (signer->pChainContext->TrustStatus.dwErrorStatus & fatal) == 0;
}

// Entry 0 of the chain is the signing certificate itself; the issuers follow it. An absent signer
// or certificate gives an empty name.
std::wstring signerName(const CRYPT_PROVIDER_SGNR* signer) {
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain ||
      !signer->pasCertChain[0].pCert) {
    return {};
  }
  PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
  DWORD size = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  // The size counts the terminator, so 1 means that no name was found. For the name "Abc" it is 4,
  // and the string is cut to 3 below; a terminator left in would make the comparison in
  // judgeSignature fail.
  if (size <= 1) return {};
  std::wstring name(size, L'\0');
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
  name.resize(size - 1);
  return name;
}

using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// user32 is loaded only when a message box is really needed.
MessageBoxFn messageBoxFunction() {
  // Looked up once, on the first call, and a failure is remembered as well. The module is never
  // freed, so the pointer stays valid until the process ends.
  static MessageBoxFn function = []() -> MessageBoxFn {
    // Searches the system folder only, so a user32.dll lying next to the program is not picked up.
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user32) return nullptr;
    FARPROC found = GetProcAddress(user32, "MessageBoxW");
    // Through a plain function type, which GCC accepts as a generic pointer.
    return found ? reinterpret_cast<MessageBoxFn>(reinterpret_cast<void (*)()>(found)) : nullptr;
  }();
  return function;
}

constexpr UINT warningBoxStyle = MB_OK | MB_ICONWARNING;  // 48
constexpr UINT infoBoxStyle = MB_OK | MB_ICONINFORMATION;  // 64

class WindowsDesktop final : public Desktop {
 public:
  std::string localDataDir() override { return utf8(environmentValue(L"LOCALAPPDATA")); }

  std::string tempDir() override {
    std::wstring dir(MAX_PATH + 1, L'\0');
    for (;;) {
      DWORD n = GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
      if (n == 0) return {};
      // On success n leaves out the terminator and is smaller than the buffer; otherwise it is the
      // size needed, and the call is repeated.
      if (n >= dir.size()) {
        dir.resize(n + 1);
        continue;
      }
      dir.resize(n);
      return utf8(dir);
    }
  }

  std::string rustDeskConfigDir() override {
    return joinPath(utf8(environmentValue(L"APPDATA")), "RustDesk", "config");
  }

  std::string executablePath() override {
    // Long paths go beyond MAX_PATH; a full buffer means the path was cut.
    std::wstring path(MAX_PATH, L'\0');
    // Doubles from 260 up to 33280, which exceeds the longest path Windows supports; the next
    // step, 66560, ends the loop and gives an empty string.
    while (path.size() <= 65536) {
      DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return {};
      if (n < path.size()) {
        path.resize(n);
        return utf8(path);
      }
      path.resize(path.size() * 2);
    }
    return {};
  }

  bool rustDeskRunning() override {
    ChildPlan plan;
    // The filter leaves only the matching processes, and without a match tasklist prints a notice
    // that does not contain the image name. That is why searching the text is enough. If tasklist
    // cannot start, the output is empty and the answer is false.
    plan.arguments = {L"tasklist", L"/FI", L"IMAGENAME eq rustdesk.exe", L"/NH"};
    plan.captureOutput = true;
    ChildResult result = runChild(plan);
    return lowerASCII(result.output).find("rustdesk.exe") != std::string::npos;
  }

  void stopRustDesk() override {
    ChildPlan plan;
    // /F ends the process without asking it to close. The result is dropped, so the caller does
    // not learn whether anything was running or was stopped.
    plan.arguments = {L"taskkill", L"/F", L"/IM", L"rustdesk.exe"};
    runChild(plan);
  }

  Error launchRustDesk(const std::string& path) override {
    // The full path: RustDesk starts in its own folder, so a relative one would
    // be looked up from there.
    std::wstring given = wide(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                 nullptr);
      // The error returned from here on concerns resolving the path or starting the process.
      // Nothing is known about how RustDesk fares afterwards, because the child is not waited for.
      if (n == 0) return Error(systemErrorText(GetLastError()));
      if (n >= full.size()) {
        full.resize(n);
        continue;
      }
      full.resize(n);
      break;
    }
    // The separator stays in the folder: for C:\Temp\rustdesk.exe the cut is at 7 and the first 8
    // characters, C:\Temp\, become the working folder. For a file in a drive's root this matters,
    // since C: without the backslash means the current folder on that drive.
    std::size_t cut = full.find_last_of(L"\\/");
    ChildPlan plan;
    // Naming the program apart from the command line makes Windows start exactly this file instead
    // of searching for it. The path is repeated as the first argument because programs expect
    // their own name there.
    plan.application = full;
    plan.arguments = {full};
    plan.workingDir = cut == std::wstring::npos ? std::wstring() : full.substr(0, cut + 1);
    plan.hidden = false;
    plan.wait = false;
    return runChild(plan).error;
  }

  void openBrowser(const std::string& url) override {
    ChildPlan plan;
    // Hands the address to the program registered for its protocol. A failure to start is not
    // reported.
    plan.arguments = {L"rundll32", L"url.dll,FileProtocolHandler", wide(url)};
    plan.wait = false;
    runChild(plan);
  }

  void showError(const std::string& message) override {
    // Without user32 there is no way to show the text, and the call returns without a sign.
    if (MessageBoxFn box = messageBoxFunction()) {
      box(nullptr, wide(message).c_str(), L"ZQ Support", warningBoxStyle);
    }
  }

  void showInfo(const std::string& message) override {
    if (MessageBoxFn box = messageBoxFunction()) {
      box(nullptr, wide(message).c_str(), L"ZQ Support", infoBoxStyle);
    }
  }

  void copyToClipboard(const std::string& id) override {
    // The one command line built from data: only a checked ID may enter it.
    if (!isRustDeskID(id)) return;
    ChildPlan plan;
    // set /p prints the ID as a prompt without a line break, so clip receives the digits alone;
    // the echo feeds it input so that it does not wait for a key. The space makes quoteArgument
    // put quotes around the whole command, and cmd strips that outer pair again.
    plan.arguments = {L"cmd", L"/c", L"echo|set /p=" + wide(id) + L"|clip"};
    runChild(plan);
  }

  // The qualifier is needed: a bare machineID() would call this method itself without end.
  std::string machineID() override { return zq::machineID(); }

  // An existing target is overwritten, and the call returns only once the move has reached the
  // disk. Copying is not allowed by the flags, so a move to another volume fails with an error.
  Error replaceFile(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Error(systemErrorText(GetLastError()));
    }
    return {};
  }

  Error verifyDownloadedProgram(const std::string& path) override {
    return verifySignature(path, rustDeskPublisher);
  }
};

}  // namespace

// Writes an argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are special there only in front of a quote, so they are counted first and written
// once it is known what follows. An empty argument becomes a pair of quotes; otherwise it would
// vanish from the line.
std::wstring quoteArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      // Doubled, so that the closing quote stays a quote.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      // Doubling keeps the backslashes literal and the extra one escapes the quote: one backslash
      // before a quote becomes three.
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(backslashes, L'\\');
      out += argument[i];
    }
  }
  out += L'"';
  return out;
}

// An empty result means that the line cannot be used, which runChild turns into an error. This
// happens for an empty list and for an argument with a null character, at which CreateProcessW
// would cut off the line.
std::wstring commandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (argument.find(L'\0') != std::wstring::npos) return {};
    if (!line.empty()) line += L' ';
    line += quoteArgument(argument);
  }
  return line;
}

// Both settings are needed: SW_HIDE applies to the first window of a graphical program,
// CREATE_NO_WINDOW to the console of a command-line one. They are added with OR, so other flags
// survive.
void hideWindow(STARTUPINFOW& startup, DWORD& creationFlags) {
  startup.dwFlags |= STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  creationFlags |= CREATE_NO_WINDOW;
}

// Starts one child and, if asked, collects its standard output as raw bytes in the child's own
// encoding. A failure to start is reported in error; a child that starts and then fails shows only
// in exitCode, and only when it was waited for.
ChildResult runChild(const ChildPlan& plan) {
  ChildResult result;
  std::wstring line = commandLine(plan.arguments);
  if (line.empty()) {
    result.error = Error(systemErrorText(ERROR_INVALID_PARAMETER));
    return result;
  }

  STARTUPINFOEXW startup{};
  // The plain size for now. The extended size may be given only together with the attribute list
  // and its flag, which are set further down once the list is complete.
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  DWORD flags = 0;
  if (plan.hidden) hideWindow(startup.StartupInfo, flags);

  WinHandle readEnd, writeEnd;
  std::vector<unsigned char> attributeBuffer;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  // The attribute list stores a pointer to this array, not its contents, so it must live until
  // CreateProcessW has returned. The same holds for the buffer of the list itself.
  HANDLE inherited[1] = {};
  if (plan.captureOutput) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(readEnd.receive(), writeEnd.receive(), &inheritable, 0)) {
      result.error = Error(systemErrorText(GetLastError()));
      return result;
    }
    // Only the child's end is handed down.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = writeEnd.get();

    // And only to this child, not to one that another thread starts meanwhile.
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size needed. If the list cannot be
    // built, the child still starts, with ordinary inheritance of all inheritable handles.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size != 0) {
      attributeBuffer.resize(size);
      auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
      if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        attributes = list;
        inherited[0] = writeEnd.get();
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr)) {
          startup.StartupInfo.cb = sizeof startup;
          startup.lpAttributeList = list;
          flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
      }
    }
  }

  PROCESS_INFORMATION started{};
  // Without an application Windows takes the program from the first word of the line and searches
  // for it, as for tasklist and cmd. The line must be a writable buffer, since CreateProcessW may
  // change it.
  BOOL ok = CreateProcessW(plan.application.empty() ? nullptr : plan.application.c_str(),
                           line.data(), nullptr, nullptr, plan.captureOutput ? TRUE : FALSE, flags,
                           nullptr, plan.workingDir.empty() ? nullptr : plan.workingDir.c_str(),
                           &startup.StartupInfo, &started);
  // Kept at once, because the cleanup on the next line may overwrite the last error.
  DWORD startError = ok ? ERROR_SUCCESS : GetLastError();
  if (attributes) DeleteProcThreadAttributeList(attributes);
  if (!ok) {
    result.error = Error(systemErrorText(startError));
    return result;
  }
  WinHandle process(started.hProcess);
  WinHandle thread(started.hThread);

  if (plan.captureOutput) {
    // Our copy of the child's end must go, or the pipe never reports its end.
    writeEnd.reset();
    char buffer[4096];
    DWORD got = 0;
    // Read to the end before waiting for the process: a child that fills the pipe blocks until
    // someone reads, and waiting first would then hang both sides. The loop ends when the last
    // write handle closes and ReadFile fails.
    while (ReadFile(readEnd.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      result.output.append(buffer, got);
    }
  }
  // Capturing implies waiting, whatever wait says. There is no time limit, so a child that does
  // not end holds up the calling thread.
  if (plan.wait || plan.captureOutput) {
    WaitForSingleObject(process.get(), INFINITE);
    GetExitCodeProcess(process.get(), &result.exitCode);
  }
  return result;
}

// Without IGNORE_INSERTS, messages with placeholders such as %1 would require arguments. With
// ALLOCATE_BUFFER the function expects the address of the pointer, hence the cast, and the text
// must be freed with LocalFree. "Access is denied." plus a line break loses the break and the full
// stop; a code without a text, say 12345, gives "Windows-fout 12345".
std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n != 0 && buffer) text.assign(buffer, n);
  if (buffer) LocalFree(buffer);
  // The customer reads it inside a sentence of our own.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows-fout " + std::to_string(code);
  return utf8(text);
}

// Gathers facts without judging them: the chain and the signer are read even when verification
// failed, and judgeSignature decides.
SignatureFacts inspectSignature(const std::string& path) {
  std::wstring file = wide(path);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = file.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Every certificate of the chain is checked for revocation except the
  // root, which is trusted by being in the store.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  // Keeps the verification state open after the call, because the signer is read from it below.
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  SignatureFacts facts;
  facts.verified =
      WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data) == ERROR_SUCCESS;
  // Created after the verification, whose state must be closed whether it succeeded or not. It is
  // destroyed before data, action and the path it still uses, and after the signer's name has been
  // copied into facts.
  TrustState closeLater(action, data);
  const CRYPT_PROVIDER_SGNR* signer = firstSigner(data.hWVTStateData);
  facts.chainTrusted = chainIsTrusted(signer);
  facts.signer = signerName(signer);
  return facts;
}

// All conditions must hold, and the name must match exactly, including case. An empty publisher
// accepts any signer with a trusted chain. Each refusal gives the same text, so the cause is not
// visible to the caller.
Error judgeSignature(const SignatureFacts& facts, std::string_view publisher) {
  bool accepted = facts.verified && facts.chainTrusted &&
                  (publisher.empty() || facts.signer == wide(publisher));
  return accepted ? Error() : Error(std::string(unsignedDownloadText));
}

Error verifySignature(const std::string& path, std::string_view publisher) {
  return judgeSignature(inspectSignature(path), publisher);
}

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<WindowsDesktop>(); }

}  // namespace zq
