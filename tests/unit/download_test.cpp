/*
 * Checks how the RustDesk program reaches the working folder, when it is fetched again and what is
 * allowed to replace it. ensureRustDesk goes by the age of the copy on disk, measured against the
 * fake clock. download writes to a .part file beside the target, has that verified and only then
 * renames it over the old copy. holdCheckedRustDesk checks a copy before it is started and fetches
 * a new one once if it is refused. The tests queue answers in fakeHttp, then compare the files on
 * disk, the requests made and the desktop's recorded calls.
 */
#include "download.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app_dir.h"
#include "fake_http.h"
#include "fakes.h"
#include "paths.h"
#include "rustdesk_facts.h"
#include "rustdesk_paths.h"
#include "settings.h"
#include "state.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

const char* const noConnection = "RustDesk downloaden mislukt; controleer je internetverbinding";
const char* const interrupted = "RustDesk downloaden is onderbroken; probeer het opnieuw";

class DownloadTest : public testing::SeamsTest {
 protected:
  // SeamsTest saved the services before this body runs, so its destructor takes this replacement
  // back too.
  DownloadTest() { services().http = &fakeHttp; }

  std::string exe() const { return joinPath(appDir(), rustdesk::exeName); }
  // Has to match the name download gives its unfinished file, since several tests look for it on
  // disk.
  std::string partial() const { return exe() + ".part"; }
  bool exists(const std::string& p) const { return std::filesystem::exists(fsPath(p)); }

  // A copy in the working folder, modified `ago` before the fake wall clock.
  void oldCopy(std::chrono::system_clock::duration ago, const std::string& content = "old copy") {
    writeFile(exe(), content);
    // File times use a clock of their own, so the wall time is converted before it is set. A
    // negative ago gives a time in the future.
    auto when = std::chrono::file_clock::from_sys(fakeClock.wallNow() - ago);
    std::filesystem::last_write_time(fsPath(exe()), when);
  }
  std::filesystem::file_time_type modified() const {
    return std::filesystem::last_write_time(fsPath(exe()));
  }
  // The default is the smallest size that counts as a RustDesk program, so a plain answer is not
  // refused for its length.
  void serveProgram(std::size_t size = rustdesk::minExeSize) {
    fakeHttp.answer(200, std::string(size, 'R'));
  }
  std::string step() const { return state().snapshot().at("step"); }

  testing::FakeHttp fakeHttp;
};

TEST_F(DownloadTest, ACopyYoungerThanFourteenDaysIsNotFetchedAgain) {
  // 335 hours old, one hour inside the limit of 336.
  oldCopy(24h * 14 - 1h);
  PathResult r = ensureRustDesk();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.path, exe());
  EXPECT_TRUE(fakeHttp.requests().empty());
  EXPECT_EQ(step(), "starting");
  EXPECT_EQ(readFile(exe()), "old copy");
}

TEST_F(DownloadTest, AMissingFourteenDayOldOrFutureDatedCopyIsFetched) {
  // A copy dated in the future would otherwise stay fresh for good.
  for (std::optional<std::chrono::system_clock::duration> ago :
       {std::optional<std::chrono::system_clock::duration>(), {24h * 14}, {-1h}, {-24h * 365}}) {
    SCOPED_TRACE(ago ? std::chrono::duration_cast<std::chrono::hours>(*ago).count() : 0);
    if (ago) oldCopy(*ago);
    serveProgram();
    PathResult r = ensureRustDesk();
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.path, exe());
    // A fresh copy goes straight to "starting", so this step shows that the download path was
    // taken.
    EXPECT_EQ(step(), "downloading");
    EXPECT_EQ(fakeHttp.requests().back().url, downloadURL());
    EXPECT_EQ(fakeHttp.requests().back().limit, 15min);
    EXPECT_EQ(readFile(exe()), std::string(rustdesk::minExeSize, 'R'));
    EXPECT_FALSE(exists(partial()));
  }
  EXPECT_EQ(downloadURL(),
            std::string(supportBase) + "/support/download/" + std::string(platformName));
}

TEST_F(DownloadTest, ARunningRustDeskIsEndedBeforeTheDownload) {
  fakeDesktop.running = true;
  std::vector<std::string> callsAtRequest;
  // Copies the call list at the moment of the request, which proves the order: looking only
  // afterwards would also find the verify call that follows the download.
  fakeHttp.onRequest = [&](const testing::FakeRequest&) { callsAtRequest = fakeDesktop.calls(); };
  serveProgram();
  ensureRustDesk();
  EXPECT_EQ(callsAtRequest, (std::vector<std::string>{"stop"}));
}

// A failed refresh is no error for the caller: an outdated program is still better than none. The
// file time must stay as it was, or the stale copy would pass for fresh at the next start.
TEST_F(DownloadTest, AFailedRefreshKeepsTheStaleCopyAndItsTime) {
  oldCopy(24h * 30);
  auto before = modified();
  fakeHttp.noResponse();
  PathResult r = ensureRustDesk();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.path, exe());
  EXPECT_EQ(readFile(exe()), "old copy");
  EXPECT_EQ(modified(), before);
  // The fallback to the old copy is not logged either.
  EXPECT_TRUE(logMessages().empty());
}

// With no copy to fall back on, the caller gets an empty path and the reason: one text for no
// answer at all, another with the status for an answer such as 404.
TEST_F(DownloadTest, WithoutACopyTheDownloadErrorComesThrough) {
  fakeHttp.noResponse();
  PathResult r = ensureRustDesk();
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.error.message(), noConnection);
  fakeHttp.answer(404, "Niet gevonden");
  r = ensureRustDesk();
  EXPECT_EQ(r.error.message(), "RustDesk downloaden mislukt (status 404)");
  EXPECT_FALSE(exists(partial()));
}

TEST_F(DownloadTest, ARejectedProgramNeverReplacesTheOldCopy) {
  oldCopy(24h * 20);
  fakeDesktop.verifyError = Error("de handtekening van RustDesk klopt niet");
  serveProgram();
  EXPECT_EQ(download(downloadURL(), exe()).message(), "de handtekening van RustDesk klopt niet");
  // The check is made on the partial file, before the rename, so a refused program never stands
  // under the real name.
  EXPECT_EQ(fakeDesktop.calls(), (std::vector<std::string>{"verify " + partial()}));
  EXPECT_EQ(readFile(exe()), "old copy");
  EXPECT_FALSE(exists(partial()));
}

TEST_F(DownloadTest, TheFolderErrorComesThroughUnchangedAndNothingIsWritten) {
  // A file where the working folder should be.
  std::string blocker = path("blocked");
  writeFile(blocker, "x");
  serveProgram();
  Error err = download(downloadURL(), joinPath(blocker, "sub", rustdesk::exeName));
  ASSERT_TRUE(err);
  // The system's own text differs by platform, so the same folder creation is tried here to learn
  // what it should be.
  std::error_code expected;
  std::filesystem::create_directories(fsPath(joinPath(blocker, "sub")), expected);
  EXPECT_EQ(err.message(), expected.message());
}

// A folder that is not empty stands where the program should go, so everything succeeds up to the
// rename.
TEST_F(DownloadTest, AFailedRenameLeavesThePartialFileForNextTime) {
  // A folder in the way of the rename.
  std::filesystem::create_directories(fsPath(joinPath(exe(), "inside")));
  serveProgram();
  Error err = download(downloadURL(), exe());
  EXPECT_TRUE(err);
  EXPECT_NE(err.message(), interrupted);
  EXPECT_TRUE(exists(partial()));
  // One byte longer than the first program, so the size at the end shows that the second download
  // was used and not the leftover partial file.
  serveProgram(rustdesk::minExeSize + 1);
  std::filesystem::remove_all(fsPath(exe()));
  EXPECT_FALSE(download(downloadURL(), exe()));
  EXPECT_EQ(std::filesystem::file_size(fsPath(exe())), rustdesk::minExeSize + 1);
}

TEST_F(DownloadTest, ADownloadLongerThanRustDeskCanBeIsRefused) {
  // The limit goes to the client, which stops a longer body announced or arriving.
  for (std::uintmax_t announced : {rustdesk::maxExeSize, rustdesk::maxExeSize + 1}) {
    SCOPED_TRACE(announced);
    oldCopy(24h * 20);
    testing::FakeAnswer answer;
    answer.body = std::string(rustdesk::minExeSize, 'R');
    answer.announced = announced;
    fakeHttp.add(answer);
    Error err = download(downloadURL(), exe());
    EXPECT_EQ(fakeHttp.requests().back().maxBody, rustdesk::maxExeSize);
    bool tooLong = announced > rustdesk::maxExeSize;
    EXPECT_EQ(err.message(),
              tooLong ? "RustDesk downloaden mislukt; het bestand is groter dan verwacht" : "");
    // Compared as a bool, so that a mismatch does not print the whole program.
    EXPECT_TRUE(readFile(exe()) == (tooLong ? "old copy" : answer.body));
    EXPECT_FALSE(exists(partial()));
  }
  EXPECT_LE(rustdesk::maxExeSize, 300'000'000u);
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Two hex digits for each of the 32 digest bytes plus the closing zero make 65 characters.
  char text[2 * sizeof digest + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}

TEST_F(DownloadTest, APinnedHashDecidesWhetherTheFileMayReplaceTheOldCopy) {
  // All three cases serve these same bytes, so only the pin can change the outcome. The wrong pin
  // is a real hash, taken over one extra character, so it is refused for its value and not for its
  // form.
  const std::string program(rustdesk::minExeSize + 5, 'R');
  struct Case {
    std::string name, pin, error;
  };
  const Case cases[] = {
      {"no pin", "", ""},
      {"the file's hash", sha256Hex(program), ""},
      {"another hash", sha256Hex(program + "!"),
       "RustDesk downloaden mislukt; het bestand is niet het verwachte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oldCopy(24h * 20);
    fakeHttp.answer(200, program);
    Error err = download("https://support.example/x", exe(), c.pin);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(readFile(exe()), c.error.empty() ? program : "old copy");
    EXPECT_FALSE(exists(partial()));
  }
}

// Before every start the copy is held and checked as a download is; one
// that fails is deleted and fetched once more, and only a copy that passes
// is handed on to be started.
TEST_F(DownloadTest, EveryStartIsOfACheckedCopy) {
  const std::string program(rustdesk::minExeSize + 7, 'R');
  const Error badSignature("de handtekening klopt niet");
  struct Case {
    std::string name;
    std::string pin;
    bool copyPassesPlatformCheck;
    bool served;  // the site answers with program
    std::string error;
    std::vector<std::string> calls;  // with P the copy's path and T the partial file's
  };
  // In the second case the old copy fails its check, the new file is verified as a partial file
  // and then checked again under its final name. In the third the hash already rules out the old
  // copy, so the platform is not asked about it and the first "check P" is missing.
  const std::vector<Case> cases = {
      {"a good copy", "", true, false, "", {"check P"}},
      {"a copy the platform refuses", "", false, true, "", {"check P", "verify T", "check P"}},
      {"a copy of another hash", sha256Hex(program), true, true, "", {"verify T", "check P"}},
      {"a refused copy and no site",
       "",
       false,
       false,
       "RustDesk downloaden mislukt; controleer je internetverbinding",
       {"check P"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oldCopy(24h);  // fresh: only the check can send it back
    fakeDesktop.checkProgram = [&](const std::string& content) {
      // Only the old content can be refused; a downloaded program always passes, so one new
      // download is enough.
      return content == "old copy" && !c.copyPassesPlatformCheck ? badSignature : Error();
    };
    // A good copy gives one call and no error. More calls, or an error, mean that the site was
    // asked.
    bool refetched = c.calls.size() > 1 || !c.error.empty();
    if (refetched && c.served) fakeHttp.answer(200, program);
    if (refetched && !c.served) fakeHttp.noResponse();
    // Calls and requests pile up over the cases, so the counts from before are needed to look at
    // this case alone.
    std::size_t callsBefore = fakeDesktop.calls().size();
    std::size_t requestsBefore = fakeHttp.requests().size();
    OpenedHeldProgram held = holdCheckedRustDesk(exe(), c.pin);

    EXPECT_EQ(held.error.message(), c.error);
    EXPECT_EQ(held.program != nullptr, c.error.empty());
    if (held.program) {
      EXPECT_EQ(held.program->path(), exe());
    }
    std::vector<std::string> calls = fakeDesktop.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
    std::vector<std::string> expected;
    for (std::string call : c.calls) {
      // Swaps the closing letter for the real path: "check P" becomes "check " followed by exe().
      call.replace(call.size() - 1, 1, call.back() == 'P' ? exe() : partial());
      expected.push_back(call);
    }
    EXPECT_EQ(calls, expected);
    // At most one request per start, so a copy that keeps failing cannot lead to endless
    // downloads.
    EXPECT_EQ(fakeHttp.requests().size() - requestsBefore, refetched ? 1u : 0u);
    if (c.error.empty()) {
      EXPECT_TRUE(readFile(exe()) == (refetched ? program : "old copy"));
    }
    // A refused copy is gone even when no new one came.
    if (!c.error.empty()) {
      EXPECT_FALSE(exists(exe()));
    }
  }
  std::vector<std::string> logged = logMessages();
  // Two cases refuse the copy by its signature: the second and the fourth. The copy with another
  // hash does not add to this count.
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "RustDesk in de werkmap afgewezen (de handtekening klopt niet); "
                       "opnieuw downloaden"),
            2);
}

}  // namespace
}  // namespace zq
