// The Linux desktop's file for a downloaded program, through the real download.
// The partial file must not reach child processes: the window's web engine
// starts its helpers while RustDesk downloads, and a helper holding the file
// open for writing makes it impossible to start ("Text file busy").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "download.h"
#include "fakes.h"
#include "paths.h"
#include "platform.h"
#include "rustdesk_facts.h"
#include "seams.h"

namespace zq {
namespace {

// Answers with a body and, halfway, looks at how the partial file is open.
class InspectingHttp final : public Http {
 public:
  GetResult get(const std::string& url, std::chrono::milliseconds, const GetHandler& h) override {
    GetResult result{true, 200, url, {}};
    if (!h.onHead(200, url)) return result;
    std::string chunk(rustdesk::minExeSize, 'x');
    h.onData(chunk.data(), chunk.size());
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (ec || target.size() < 5 || target.compare(target.size() - 5, 5, ".part") != 0) continue;
      ++partialFiles;
      int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ++closedOnExec;
    }
    h.onData(chunk.data(), chunk.size());
    return result;
  }
  PostResult post(const std::string&, const Headers&, const std::string&,
                  std::chrono::milliseconds) override {
    return {};
  }
  int partialFiles = 0;
  int closedOnExec = 0;
};

using ProgramFileLinuxTest = testing::SeamsTest;

TEST_F(ProgramFileLinuxTest, ThePartialFileIsClosedOnExecAndTheProgramArrivesRunnable) {
  InspectingHttp inspecting;
  std::unique_ptr<Desktop> real = makeDesktop();
  Services saved = services();
  services().http = &inspecting;
  services().desktop = real.get();
  mode_t umask = ::umask(077);
  Error result = download("https://support.test/support/download/linux", path("rustdesk"));
  ::umask(umask);
  services() = saved;
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(inspecting.partialFiles, 1);
  EXPECT_EQ(inspecting.closedOnExec, 1);
  // Exactly rwxr-xr-x, whatever the umask.
  auto perms = std::filesystem::status(fsPath(path("rustdesk"))).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0755));
}

}  // namespace
}  // namespace zq
