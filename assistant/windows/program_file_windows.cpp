// The downloaded program's file on Windows (see program_file_windows.h).
#include "program_file_windows.h"

#include <windows.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "handles_windows.h"
#include "settings.h"
#include "signature_windows.h"
#include "text_windows.h"

namespace zq {

namespace {

// A downloaded program, written through a handle that lets other processes
// only read: its signature is checked through that same handle before it may
// replace the old copy.
class WindowsProgramFile final : public ProgramFile {
 public:
  WindowsProgramFile(std::string path, HANDLE file) : path_(std::move(path)), file_(file) {}

  bool write(const char* data, std::size_t size) override {
    while (size > 0) {
      DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file_.get(), data, piece, &written, nullptr) || written == 0) return false;
      data += written;
      size -= written;
    }
    return true;
  }
  // WriteFile keeps nothing back: a full disk has already failed a write.
  bool close() override { return true; }
  Error makeReady() override {
    return verifySignature(path_, rustDeskPublisher, rustDeskIssuer, file_.get());
  }

 private:
  std::string path_;
  KernelHandle file_;
};

// A program held for its check and start: opened for reading, letting other
// processes read it too, but not write, rename or delete it.
class WindowsHeldProgram final : public HeldProgram {
 public:
  WindowsHeldProgram(std::string path, HANDLE file) : path_(std::move(path)), file_(file) {}

  const std::string& path() const override { return path_; }

  bool read(const std::function<bool(const char*, std::size_t)>& piece) override {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN)) return false;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return false;
      }
      if (got == 0) return true;
      if (!piece(buffer.data(), got)) return false;
    }
  }

  Error check() override {
    return verifySignature(path_, rustDeskPublisher, rustDeskIssuer, file_.get());
  }

 private:
  std::string path_;
  KernelHandle file_;
};

// Only other readers: no writer, and no rename or delete (FILE_SHARE_DELETE)
// while the handle is open. Never inherited by a child.
HANDLE openShared(const std::wstring& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

OpenedProgramFile openProgramFile(const std::string& path) {
  HANDLE file = openShared(wide(path), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return {nullptr, Error(systemErrorText(GetLastError()))};
  return {std::make_unique<WindowsProgramFile>(path, file), {}};
}

OpenedHeldProgram holdProgramFile(const std::string& path) {
  // The full path: RustDesk starts in its own folder, so a relative one would
  // be looked up from there.
  std::wstring given = wide(path);
  DWORD error = ERROR_SUCCESS;
  std::wstring full = grownText(
      MAX_PATH,
      [&given](wchar_t* buffer, DWORD size) {
        return GetFullPathNameW(given.c_str(), size, buffer, nullptr);
      },
      &error);
  if (full.empty()) return {nullptr, Error(systemErrorText(error))};
  HANDLE file = openShared(full, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return {nullptr, Error(systemErrorText(GetLastError()))};
  return {std::make_unique<WindowsHeldProgram>(utf8(full), file), {}};
}

}  // namespace zq
