// Downloads one URL through the program's own download path (the platform's
// HTTPS client streaming into the partial file, then the rename) and prints
// "<bytes> <seconds>". Used by scripts/bench/ to compare with curl.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "download.h"
#include "platform.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL DESTINATION\n", argv[0]);
    return 2;
  }
  static zq::SystemClock clock;
  std::unique_ptr<zq::Http> http = zq::makeHttp();
  std::unique_ptr<zq::Desktop> desktop = zq::makeDesktop();
  zq::services() = zq::Services{http.get(), desktop.get(), &clock};

  auto start = std::chrono::steady_clock::now();
  zq::Error err = zq::download(argv[1], argv[2]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "download failed: %s\n", err.message().c_str());
    return 1;
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(argv[2], ec);
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(size), took.count());
  return 0;
}
