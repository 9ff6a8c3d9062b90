#include "download.h"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "format.h"
#include "log.h"
#include "paths.h"
#include "rustdesk_facts.h"
#include "seams.h"
#include "settings.h"
#include "state.h"
#include "support_api.h"

namespace zq {

namespace {

const char* const noConnection = "RustDesk downloaden mislukt; controleer je internetverbinding";
const char* const badStatus = "RustDesk downloaden mislukt (status %d)";
const char* const interrupted = "RustDesk downloaden is onderbroken; probeer het opnieuw";
const char* const notPinned = "RustDesk downloaden mislukt; het bestand is niet het verwachte";

// The partial download. It is open while the window's web engine starts its
// helper processes, which on Linux inherit every descriptor not marked
// close-on-exec; a program that any process holds open for writing cannot be
// started ("Text file busy"), so there it is opened with glibc's "e" mode.
class PartialFile {
 public:
  bool open(const std::string& path) {
#if ZQ_BUILD_WINDOWS
    out_.open(fsPath(path), std::ios::binary | std::ios::out | std::ios::trunc);
    return static_cast<bool>(out_);
#else
    file_.reset(std::fopen(path.c_str(), "wbe"));
    if (file_ == nullptr) return false;
    // The body arrives in pieces of one TLS record (8 to 16 KB). The stream's
    // own 4 KB buffer would cut each piece in two writes; unbuffered, each is
    // one, and no buffer is held.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    return true;
#endif
  }
  bool write(const char* data, std::size_t size) {
#if ZQ_BUILD_WINDOWS
    return static_cast<bool>(out_.write(data, static_cast<std::streamsize>(size)));
#else
    return std::fwrite(data, 1, size, file_.get()) == size;
#endif
  }
  // False when the file could not be written to the end (a full disk).
  bool close() {
#if ZQ_BUILD_WINDOWS
    out_.close();
    return !out_.fail();
#else
    return file_ == nullptr || std::fclose(file_.release()) == 0;
#endif
  }

 private:
#if ZQ_BUILD_WINDOWS
  std::ofstream out_;
#else
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
#endif
};

// Elapsed time since the file's modification; false when it cannot be read.
bool modifiedAgo(const std::string& path, std::chrono::system_clock::duration& age) {
  std::error_code ec;
  std::filesystem::file_time_type modified = std::filesystem::last_write_time(fsPath(path), ec);
  if (ec) return false;
  auto modifiedWall = std::chrono::file_clock::to_sys(modified);
  age = clock().wallNow() -
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(modifiedWall);
  return true;
}

}  // namespace

PathResult ensureRustDesk() {
  std::string path = joinPath(appDir(), rustdesk::exeName);
  std::chrono::system_clock::duration age{};
  // A modification time in the future counts as fresh.
  if (modifiedAgo(path, age) && age < rustdesk::refreshAge) return {path, {}};

  state().setStep("downloading");
  if (desktop().rustDeskRunning()) desktop().stopRustDesk();
  Error err = download(downloadURL(), path);
  if (err) {
    std::error_code ec;
    if (!std::filesystem::exists(fsPath(path), ec)) return {{}, err};
  }
  // A failed refresh keeps the older copy, with its old time, so the next run tries again.
  return {path, {}};
}

Error download(const std::string& url, const std::string& destination,
               std::string_view pinnedSHA256) {
  const std::string partial = destination + std::string(rustdesk::partialSuffix);
  const std::filesystem::path partialPath = fsPath(partial);
  PartialFile out;
  Error setupError;
  std::uintmax_t written = 0;
  bool writeFailed = false;
  // Hashed as it arrives, so the file is not read a second time.
  crypto_hash_sha256_state hash;
  const bool pinned = !pinnedSHA256.empty();
  if (pinned && (sodium_init() < 0 || crypto_hash_sha256_init(&hash) != 0)) return Error(notPinned);

  GetHandler handler;
  handler.onHead = [&](int status, const std::string& finalURL) {
    if (status != supportapi::httpOK || !isHTTPS(finalURL)) return false;
    std::error_code ec;
    std::filesystem::path folder = fsPath(destination).parent_path();
    if (!folder.empty()) {
      createFolders(folder, ec);
      if (ec) {
        setupError = Error(ec.message());
        return false;
      }
    }
    errno = 0;
    if (!out.open(partial)) {
      setupError = Error(std::error_code(errno ? errno : EIO, std::generic_category()).message());
      return false;
    }
    return true;
  };
  handler.onData = [&](const char* data, std::size_t size) {
    if (!out.write(data, size)) {
      writeFailed = true;
      return false;
    }
    written += size;
    if (pinned)
      crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(data), size);
    return true;
  };

  GetResult result = http().get(url, supportapi::downloadLimit, handler);
  if (!result.gotResponse) return Error(noConnection);
  if (result.status != supportapi::httpOK || !isHTTPS(result.finalURL)) {
    return Error(formatMessage(badStatus, result.status));
  }
  if (setupError) return setupError;

  // Data still in the stream's buffer fails here when the disk is full; such a
  // file is incomplete like a broken connection.
  bool closeFailed = !out.close();
  bool copyFailed = result.error || writeFailed || closeFailed;
  std::error_code ignored;
  if (copyFailed || written < rustdesk::minExeSize) {
    std::filesystem::remove(partialPath, ignored);
    return Error(interrupted);
  }

  if (!onWindows) {
    std::error_code ec;
    std::filesystem::permissions(partialPath, std::filesystem::perms(0755), ec);
    if (ec) {
      std::filesystem::remove(partialPath, ignored);
      return Error(ec.message());
    }
  }
  if (pinned) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    char text[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    if (pinnedSHA256 != text) {
      std::filesystem::remove(partialPath, ignored);
      return Error(notPinned);
    }
  }
  // Nothing downloaded replaces the old copy before it passes the platform's check.
  if (Error rejected = desktop().verifyDownloadedProgram(partial)) {
    std::filesystem::remove(partialPath, ignored);
    return rejected;
  }
  return desktop().replaceFile(partial, destination);
}

}  // namespace zq
