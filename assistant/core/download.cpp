#include "download.h"

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app_dir.h"
#include "format.h"
#include "log.h"
#include "paths.h"
#include "rustdesk_facts.h"
#include "rustdesk_paths.h"
#include "seams.h"
#include "state.h"
#include "support_api.h"

namespace zq {

namespace {

const char* const noConnection = "RustDesk downloaden mislukt; controleer je internetverbinding";
const char* const badStatus = "RustDesk downloaden mislukt (status %d)";
const char* const interrupted = "RustDesk downloaden is onderbroken; probeer het opnieuw";
const char* const notPinned = "RustDesk downloaden mislukt; het bestand is niet het verwachte";
const char* const tooLarge = "RustDesk downloaden mislukt; het bestand is groter dan verwacht";
const char* const unreadable = "RustDesk kon niet worden gelezen";

// SHA-256 of the body as it arrives, so that the file is not read a second
// time; with no pinned hash it checks nothing.
class PinnedHash {
 public:
  explicit PinnedHash(std::string_view pinned) : pinned_(pinned) {}
  bool start() {
    return pinned_.empty() || (sodium_init() >= 0 && crypto_hash_sha256_init(&state_) == 0);
  }
  void add(const char* data, std::size_t size) {
    if (!pinned_.empty()) {
      crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data), size);
    }
  }
  bool matches() {
    if (pinned_.empty()) return true;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    char text[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return pinned_ == text;
  }

 private:
  std::string_view pinned_;
  crypto_hash_sha256_state state_;
};

// The download's partial file: opened once the final response is good,
// filled as the body arrives, and kept only when it is whole and accepted.
class PartialDownload {
 public:
  PartialDownload(const std::string& destination, std::string_view pinnedSHA256)
      : destination_(destination),
        partial_(destination + std::string(rustdesk::partialSuffix)),
        hash_(pinnedSHA256) {}

  bool startHash() { return hash_.start(); }
  bool open(int status, const std::string& finalURL);
  bool write(const char* data, std::size_t size);
  // After a good response: the file replaces the destination, or goes.
  Error keep(const Error& transferError);

 private:
  Error discard(Error why) {
    // Windows deletes no file that is still held.
    file_.reset();
    std::error_code ignored;
    std::filesystem::remove(fsPath(partial_), ignored);
    return why;
  }

  const std::string destination_;
  const std::string partial_;
  PinnedHash hash_;
  std::unique_ptr<ProgramFile> file_;
  Error setupError_;
  std::uintmax_t written_ = 0;
  bool writeFailed_ = false;
};

bool PartialDownload::open(int status, const std::string& finalURL) {
  if (status != supportapi::httpOK || !isHTTPS(finalURL)) return false;
  std::error_code ec;
  std::filesystem::path folder = fsPath(destination_).parent_path();
  if (!folder.empty()) {
    createFolders(folder, ec);
    if (ec) {
      setupError_ = Error(ec.message());
      return false;
    }
  }
  OpenedProgramFile opened = desktop().createProgramFile(partial_);
  file_ = std::move(opened.file);
  setupError_ = opened.error;
  return file_ != nullptr;
}

bool PartialDownload::write(const char* data, std::size_t size) {
  if (!file_->write(data, size)) {
    writeFailed_ = true;
    return false;
  }
  written_ += size;
  hash_.add(data, size);
  return true;
}

Error PartialDownload::keep(const Error& transferError) {
  if (setupError_) return setupError_;
  // Data still in a buffer fails here when the disk is full; such a file is
  // incomplete like a broken connection.
  bool closed = file_ == nullptr || file_->close();
  if (transferError || writeFailed_ || !closed || written_ < rustdesk::minExeSize) {
    return discard(Error(interrupted));
  }
  if (!hash_.matches()) return discard(Error(notPinned));
  // Nothing downloaded replaces the old copy before it passes the platform's check.
  if (Error refused = file_->makeReady()) return discard(refused);
  file_.reset();
  return desktop().replaceFile(partial_, destination_);
}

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

// The pinned SHA-256 of the bytes read through the held file, then the
// platform's check of that same file.
Error checkHeld(HeldProgram& program, std::string_view pinnedSHA256) {
  PinnedHash hash(pinnedSHA256);
  if (!pinnedSHA256.empty()) {
    if (!hash.start()) return Error(notPinned);
    bool whole = program.read([&hash](const char* data, std::size_t size) {
      hash.add(data, size);
      return true;
    });
    if (!whole) return Error(unreadable);
    if (!hash.matches()) return Error(notPinned);
  }
  return program.check();
}

OpenedHeldProgram holdChecked(const std::string& path, std::string_view pinnedSHA256) {
  OpenedHeldProgram held = desktop().holdProgram(path);
  if (held.error) return held;
  if (Error refused = checkHeld(*held.program, pinnedSHA256)) return {nullptr, refused};
  return held;
}

}  // namespace

PathResult ensureRustDesk() {
  std::string path = joinPath(appDir(), rustdesk::exeName);
  std::chrono::system_clock::duration age{};
  // A copy dated in the future would never be refreshed: it counts as stale.
  if (modifiedAgo(path, age) && age >= age.zero() && age < rustdesk::refreshAge) {
    return {path, {}};
  }

  state().setStep("downloading");
  if (desktop().rustDeskRunning()) desktop().stopRustDesk();
  Error err = download(downloadURL(), path);
  if (err) {
    std::error_code ec;
    if (!std::filesystem::exists(fsPath(path), ec)) return {{}, err};
  }
  // A failed refresh keeps the older copy, with its old time, so the next run
  // tries again; like any copy it is checked before it starts.
  return {path, {}};
}

OpenedHeldProgram holdCheckedRustDesk(const std::string& path, std::string_view pinnedSHA256) {
  OpenedHeldProgram held = holdChecked(path, pinnedSHA256);
  if (!held.error) return held;
  logf("RustDesk in de werkmap afgewezen (%v); opnieuw downloaden", held.error);
  std::error_code ignored;
  std::filesystem::remove(fsPath(path), ignored);
  state().setStep("downloading");
  Error failed = download(downloadURL(), path, pinnedSHA256);
  state().setStep("launching");
  if (failed) return {nullptr, failed};
  return holdChecked(path, pinnedSHA256);
}

Error download(const std::string& url, const std::string& destination,
               std::string_view pinnedSHA256) {
  PartialDownload partial(destination, pinnedSHA256);
  if (!partial.startHash()) return Error(notPinned);
  GetHandler handler;
  handler.onHead = [&](int status, const std::string& finalURL) {
    return partial.open(status, finalURL);
  };
  handler.onData = [&](const char* data, std::size_t size) { return partial.write(data, size); };
  handler.maxBody = rustdesk::maxExeSize;

  GetResult result = http().get(url, supportapi::downloadLimit, handler);
  if (!result.gotResponse) return Error(noConnection);
  if (result.status != supportapi::httpOK || !isHTTPS(result.finalURL)) {
    return Error(formatMessage(badStatus, result.status));
  }
  Error kept = partial.keep(result.error);
  return result.tooLong ? Error(tooLarge) : kept;
}

}  // namespace zq
