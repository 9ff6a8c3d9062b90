// The downloaded program's file on Linux (see program_file_linux.h).
#include "program_file_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "fd_linux.h"
#include "paths.h"

namespace zq {

namespace {

// A downloaded program. Signature checks exist only on Windows (Authenticode);
// a Linux AppImage carries nothing comparable, so it needs only its run bit.
class LinuxProgramFile final : public ProgramFile {
 public:
  LinuxProgramFile(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}

  bool write(const char* data, std::size_t size) override {
    return std::fwrite(data, 1, size, file_.get()) == size;
  }
  bool close() override { return file_ == nullptr || std::fclose(file_.release()) == 0; }
  Error makeReady() override {
    std::error_code ec;
    std::filesystem::permissions(fsPath(path_), std::filesystem::perms(0755), ec);
    return ec ? Error(ec.message()) : Error();
  }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
};

// A program held through a read-only descriptor that carries a read lease:
// while it is held, another process's open for writing waits (or, when it
// asks not to wait, fails), and the program starts through the descriptor,
// so a file renamed into its place is not the one that starts.
class LinuxHeldProgram final : public HeldProgram {
 public:
  LinuxHeldProgram(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::string& path() const override { return path_; }
  int fd() const { return fd_.get(); }

  bool read(const std::function<bool(const char*, std::size_t)>& piece) override {
    std::vector<char> buffer(256 * 1024);
    for (off_t at = 0;;) {
      ssize_t got = ::pread(fd_.get(), buffer.data(), buffer.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      if (!piece(buffer.data(), static_cast<std::size_t>(got))) return false;
      at += got;
    }
  }

  Error check() override {
    struct stat held {};
    if (::fstat(fd_.get(), &held) != 0) return Error(std::strerror(errno));
    if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid() ||
        (held.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Error("het bestand is niet alleen van deze gebruiker");
    }
    return {};
  }

 private:
  std::string path_;
  Fd fd_;
};

}  // namespace

OpenedProgramFile openProgramFile(const std::string& path) {
  // glibc's "e": closed on exec, since the window's web engine starts its
  // helper processes while RustDesk downloads.
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) {
    return {nullptr,
            Error(std::error_code(errno ? errno : EIO, std::generic_category()).message())};
  }
  // The body arrives in pieces of one TLS record (8 to 16 KB). The stream's
  // own 4 KB buffer would cut each piece in two writes; unbuffered, each is
  // one, and no buffer is held.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return {std::make_unique<LinuxProgramFile>(path, file), {}};
}

OpenedHeldProgram holdProgramFile(const std::string& path) {
  // Absolute, since the child changes folder before the program is looked up.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(fsPath(path), ec);
  if (ec) return {nullptr, Error(ec.message())};
  // A symbolic link in the program's place is not followed.
  int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {nullptr, Error(std::strerror(errno))};
  auto held = std::make_unique<LinuxHeldProgram>(utf8Path(program), fd);
  // The lease's break would be signalled with SIGIO, which ends a process;
  // SIGURG is ignored unless handled.
  ::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    // Open for writing somewhere right now: what is checked may change.
    if (errno == EAGAIN) return {nullptr, Error(std::strerror(ETXTBSY))};
    // A file system without leases still starts through the descriptor.
  }
  return {std::move(held), {}};
}

int heldProgramDescriptor(const HeldProgram& program) {
  const auto* held = dynamic_cast<const LinuxHeldProgram*>(&program);
  return held == nullptr ? -1 : held->fd();
}

}  // namespace zq
