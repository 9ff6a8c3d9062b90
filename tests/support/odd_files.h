// Files that are not what their name says, for the readers of RustDesk's
// configuration. POSIX only: Windows has no pipes or devices in a folder.
#pragma once

#include "settings.h"

#if !ZQ_BUILD_WINDOWS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace zq::testing {

// A named pipe at path with a writer waiting to hand it text. A reader that
// opens the pipe gets the text (so a wrong open shows as a wrong result, not
// as a hang); at the end a reader of our own lets a writer still waiting go.
class FeedingPipe {
 public:
  FeedingPipe(const std::string& path, std::string text) : path_(path) {
    ok_ = ::mkfifo(path.c_str(), 0644) == 0;
    if (!ok_) return;
    writer_ = std::thread([path, text = std::move(text)] {
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      ssize_t ignored = ::write(fd, text.data(), text.size());
      (void)ignored;
      ::close(fd);
    });
  }
  ~FeedingPipe() {
    if (!writer_.joinable()) return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
  std::thread writer_;
};

}  // namespace zq::testing
#endif
