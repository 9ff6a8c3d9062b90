/*
 * Opens the configured files for serving and keeps the size and SHA-256 of each by name. add()
 * records a path and hashes what is there; open() compares the file on disk with that record and
 * hashes it again when they differ. paths_ and files_ are guarded by mutex_, which open() lets go
 * while it works on the disk.
 */
#include "downloads.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zq::desk {

namespace {

bool sameFile(const DownloadFile& f, const struct stat& st) {
  // The modification time is compared in nanoseconds: 1 s and 500000000 ns give 1500000000.
  return f.size == std::uint64_t(st.st_size) && f.inode == std::uint64_t(st.st_ino) &&
         f.mtimeNanos == std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

OpenDownload::~OpenDownload() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<const DownloadFile> Downloads::describe(const std::string& name, const std::string& path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    // pread() leaves the descriptor's offset where it was, so the same descriptor can be served
    // from the start afterwards. Closing it is left to the caller, on failure too.
    ssize_t n = pread(fd, buf.data(), buf.size(), off_t(total));
    if (n < 0) return nullptr;
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), std::size_t(n));
    total += std::uint64_t(n);
  }
  if (total != std::uint64_t(st.st_size)) return nullptr;  // changed while read: next request tries again
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  auto file = std::make_shared<DownloadFile>();
  file->path = path;
  file->size = total;
  file->sha256 = hex;
  file->inode = std::uint64_t(st.st_ino);
  file->mtimeNanos = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  log_.say("download " + name + ": " + std::to_string(total) + " bytes, SHA-256 " + file->sha256);
  return file;
}

void Downloads::add(const std::string& name, const std::string& path) {
  std::lock_guard lock(mutex_);
  // Kept even when the file is missing, so that open() can find one placed later.
  paths_[name] = path;
  if (path.empty()) {
    log_.say("download " + name + ": niet ingesteld, wordt niet aangeboden");
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    log_.say("download " + name + ": bestand ontbreekt of is niet leesbaar (" + path + ")");
    return;
  }
  if (auto file = describe(name, path, fd)) files_[name] = file;
  ::close(fd);
}

bool Downloads::has(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(name);
  // Tells that a path is set, not that the file is there.
  return it != paths_.end() && !it->second.empty();
}

OpenDownload Downloads::open(const std::string& name) {
  std::string path;
  std::shared_ptr<const DownloadFile> known;
  {
    std::lock_guard lock(mutex_);
    auto p = paths_.find(name);
    if (p == paths_.end() || p->second.empty()) return {};
    path = p->second;
    if (auto f = files_.find(name); f != files_.end()) known = f->second;
  }
  // O_NONBLOCK keeps this from hanging on a named pipe, which the S_ISREG test then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  if (!known || !sameFile(*known, st)) {
    // Replaced since it was hashed (a new RustDesk placed): hash what is there now.
    known = describe(name, path, fd);
    if (!known) {
      ::close(fd);
      return {};
    }
    std::lock_guard lock(mutex_);
    files_[name] = known;
  }
  // From here the OpenDownload owns the descriptor.
  return {fd, known};
}

}  // namespace zq::desk
