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
#include <optional>
#include <string>

#include "download.h"
#include "fake_http.h"
#include "fakes.h"
#include "paths.h"
#include "platform.h"
#include "rustdesk_facts.h"
#include "seams.h"

namespace zq {
namespace {

struct OpenPartials {
  int files = 0;
  int closedOnExec = 0;
};

// How this process holds the partial file open right now.
OpenPartials openPartials() {
  OpenPartials seen;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.size() < 5 || target.compare(target.size() - 5, 5, ".part") != 0) continue;
    ++seen.files;
    int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ++seen.closedOnExec;
  }
  return seen;
}

using ProgramFileLinuxTest = testing::SeamsTest;

TEST_F(ProgramFileLinuxTest, ThePartialFileIsClosedOnExecAndTheProgramArrivesRunnable) {
  testing::FakeHttp fakeHttp;
  fakeHttp.answer(200, std::string(2 * rustdesk::minExeSize, 'x'));
  // Halfway, the file is open.
  fakeHttp.pieceSize = rustdesk::minExeSize;
  std::optional<OpenPartials> halfway;
  fakeHttp.afterPiece = [&] {
    if (!halfway) halfway = openPartials();
  };
  std::unique_ptr<Desktop> real = makeDesktop();
  Services saved = services();
  services().http = &fakeHttp;
  services().desktop = real.get();
  mode_t umask = ::umask(077);
  Error result = download("https://support.test/support/download/linux", path("rustdesk"));
  ::umask(umask);
  services() = saved;
  EXPECT_FALSE(result) << result.message();
  ASSERT_TRUE(halfway);
  EXPECT_EQ(halfway->files, 1);
  EXPECT_EQ(halfway->closedOnExec, 1);
  // Exactly rwxr-xr-x, whatever the umask.
  auto perms = std::filesystem::status(fsPath(path("rustdesk"))).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0755));
}

}  // namespace
}  // namespace zq
