// The files the help desk placed: RustDesk for each platform and the signed
// assistant. Each is hashed at start (the SHA-256 goes to the log) and again
// when it changes on disk, so its ETag always names the bytes served.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "log.h"

namespace zq::desk {

struct DownloadFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // hex
  std::int64_t mtimeNanos = 0;
  std::uint64_t inode = 0;
  std::string etag() const { return "\"" + sha256.substr(0, 32) + "\""; }
};

// An open file ready to serve: the descriptor is the one that was hashed,
// closed with this value unless released to the writer.
struct OpenDownload {
  int fd = -1;
  std::shared_ptr<const DownloadFile> file;

  OpenDownload() = default;
  OpenDownload(int d, std::shared_ptr<const DownloadFile> f) : fd(d), file(std::move(f)) {}
  OpenDownload(OpenDownload&& o) noexcept : fd(std::exchange(o.fd, -1)), file(std::move(o.file)) {}
  OpenDownload& operator=(OpenDownload&& o) noexcept {
    std::swap(fd, o.fd);
    std::swap(file, o.file);
    return *this;
  }
  ~OpenDownload();
  int release() { return std::exchange(fd, -1); }
};

class Downloads {
 public:
  explicit Downloads(Log& log) : log_(log) {}
  // Hashes the file now; a missing one is logged and its route answers 404.
  void add(const std::string& name, const std::string& path);
  // Opens the named file; fd -1 when it is not there.
  OpenDownload open(const std::string& name);
  bool has(const std::string& name);

 private:
  std::shared_ptr<const DownloadFile> describe(const std::string& name, const std::string& path, int fd);

  Log& log_;
  std::mutex mutex_;
  std::map<std::string, std::string> paths_;
  std::map<std::string, std::shared_ptr<const DownloadFile>> files_;
};

}  // namespace zq::desk
