#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "entry.h"
#include "fakes.h"
#include "log.h"
#include "pairing.h"
#include "paths.h"
#include "prepare.h"
#include "rustdesk_facts.h"
#include "server_config.h"
#include "state.h"
#include "support_links.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

// The support site as the pairing client sees it: scripted answers per API
// path, every request recorded. GETs (the download) fail as if offline.
class ScriptedHttp final : public Http {
 public:
  GetResult get(const std::string& url, std::chrono::milliseconds, const GetHandler&) override {
    record("GET " + url);
    GetResult r;
    r.error = Error("Could not resolve host");
    return r;
  }

  PostResult post(const std::string& url, const Headers&, const std::string& body,
                  std::chrono::milliseconds) override {
    record("POST " + url + " " + body);
    if (onPost) onPost();
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [path, answers] : script) {
      if (url.size() < path.size() ||
          url.compare(url.size() - path.size(), path.size(), path) != 0) {
        continue;
      }
      if (answers.empty()) break;
      PostResult r = answers.front();
      if (answers.size() > 1) answers.pop_front();  // the last answer repeats
      return r;
    }
    PostResult none;
    none.error = Error("Connection refused");
    return none;
  }

  void answer(const std::string& path, std::deque<PostResult> answers) {
    std::lock_guard<std::mutex> hold(lock_);
    script[path] = std::move(answers);
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

  std::function<void()> onPost;

 private:
  void record(std::string r) {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(std::move(r));
  }
  mutable std::mutex lock_;
  std::map<std::string, std::deque<PostResult>> script;
  std::vector<std::string> requests_;
};

PostResult reply(int status, const std::string& body = "{}") {
  PostResult r;
  r.status = status;
  r.body = body;
  return r;
}

const std::string noIDText =
    "RustDesk staat open, maar het ID kon niet automatisch worden uitgelezen";
const std::string rejectedText = "Het platform herkent dit ID niet. Neem het ID uit RustDesk over";

class PrepareTest : public testing::SeamsTest {
 protected:
  PrepareTest() : savedFollow(startFollow) {
    services().http = &fakeHttp;
    pairingCode.clear();
    startFollow = [this](const std::string& code) {
      std::lock_guard<std::mutex> hold(followLock);
      followed.push_back(code);
    };
    state().setStart("linux", supportURL(""));
  }
  ~PrepareTest() override {
    if (follower.joinable()) follower.join();
    startFollow = savedFollow;
    pairingCode.clear();
  }

  std::string exePath() const { return joinPath(appDir(), rustdesk::exeName); }
  // A copy modified just now: no download is due.
  void freshCopy() { writeFile(exePath(), "#!/bin/sh\n"); }
  void idWritten(const std::string& id = "123456789") {
    writeFile(joinPath(fakeDesktop.configDir, rustdesk::idConfigFile), "id = '" + id + "'\n");
  }
  // The server settings already as they should be: the next write changes nothing.
  void settingsInPlace() {
    ConfigWrite first = writeServerConfig();
    ASSERT_FALSE(first.error) << first.error.message();
  }
  // Log lines of the ID wait and of the hand-over, without the reader's own lines.
  std::vector<std::string> flowLines() const {
    std::vector<std::string> kept;
    for (const std::string& line : logMessages()) {
      if (line.rfind("poging ", 0) == 0 || line.rfind("ID ", 0) == 0 ||
          line.rfind("geen ID", 0) == 0 || line.rfind("RustDesk", 0) == 0) {
        kept.push_back(line);
      }
    }
    return kept;
  }
  std::vector<std::string> followedCodes() {
    std::lock_guard<std::mutex> hold(followLock);
    return followed;
  }
  // A paired hand-over on a task of its own ends with startFollow, after the
  // record shows "paired": wait for that call, so that the fixture does not
  // put startFollow and pairingCode back while the task still reads them.
  std::vector<std::string> waitForFollow() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (followedCodes().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return followedCodes();
  }
  // A typed ID's hand-over runs on a task of its own; wait for it to settle.
  Snapshot waitForStep(const std::string& step) {
    auto until = std::chrono::steady_clock::now() + 10s;
    Snapshot s = state().snapshot();
    while (s.at("step") != step && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      s = state().snapshot();
    }
    return s;
  }

  ScriptedHttp fakeHttp;
  std::function<void(const std::string&)> savedFollow;
  std::mutex followLock;
  std::vector<std::string> followed;
  std::thread follower;
};

// Step 5 and step 7 together: only a real change stops a running RustDesk, and
// whatever does not run afterwards is started.
struct RestartCase {
  const char* name;
  bool running;
  bool settingsChange;
  std::vector<std::string> calls;  // before the clipboard
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> stepsAtSleeps;
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class RestartTest : public PrepareTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, RestartsOnlyAfterARealChangeWhileRunning) {
  const RestartCase& c = GetParam();
  std::vector<std::string> steps;
  fakeClock.afterSleep = [&] { steps.push_back(state().snapshot().at("step")); };
  freshCopy();
  idWritten();
  if (!c.settingsChange) settingsInPlace();
  fakeDesktop.running = c.running;

  ASSERT_FALSE(prepare());

  std::vector<std::string> calls = fakeDesktop.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "clipboard 123456789");
  calls.pop_back();
  for (std::string& call : calls) {
    if (call.rfind("launch ", 0) == 0) {
      EXPECT_EQ(call, "launch " + exePath());
      call = "launch";
    }
  }
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(fakeClock.sleeps(), c.sleeps);
  EXPECT_EQ(steps, c.stepsAtSleeps);
  EXPECT_EQ(state().snapshot().at("step"), "ready");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartTest,
    ::testing::Values(
        RestartCase{"RunningUnchangedIsLeftAlone", true, false, {}, {2s}, {"waiting_id"}},
        // The pause falls between the stop and the start.
        RestartCase{"RunningChangedIsStoppedAndStartedAgain",
                    true,
                    true,
                    {"stop", "launch"},
                    {2s, 2s},
                    {"configuring", "waiting_id"}},
        RestartCase{"NotRunningChangedIsStartedWithoutPause",
                    false,
                    true,
                    {"launch"},
                    {2s},
                    {"waiting_id"}},
        RestartCase{
            "NotRunningUnchangedIsStarted", false, false, {"launch"}, {2s}, {"waiting_id"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepareTest, AnIDAlreadyWrittenIsFoundOnTheFirstRead) {
  freshCopy();
  idWritten("987654321");
  ASSERT_FALSE(prepare());
  EXPECT_EQ(flowLines(), (std::vector<std::string>{
                             "RustDesk: " + exePath() + ", config: " + fakeDesktop.configDir,
                             "poging 1 om het ID te lezen",
                             "ID gevonden (9 cijfers)",
                         }));
  EXPECT_EQ(fakeClock.sleeps(), (std::vector<std::chrono::milliseconds>{2s}));
}

TEST_F(PrepareTest, WithoutAnIDTheWaitEndsAfterTheDeadline) {
  freshCopy();
  Error failed = prepare();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message(), noIDText);
  std::vector<std::string> lines = flowLines();
  ASSERT_EQ(lines.size(), 1u + 23u + 1u);
  EXPECT_EQ(lines[1], "poging 1 om het ID te lezen");
  EXPECT_EQ(lines[23], "poging 23 om het ID te lezen");
  EXPECT_EQ(lines.back(), "geen ID gevonden");
  EXPECT_EQ(fakeClock.sleeps(), std::vector<std::chrono::milliseconds>(23, 2s));
  // prepare leaves the error step to its worker; the clipboard stays untouched.
  EXPECT_EQ(state().snapshot().at("step"), "waiting_id");
  for (const std::string& call : fakeDesktop.calls()) EXPECT_NE(call.rfind("clipboard", 0), 0u);
}

TEST_F(PrepareTest, AReadThatBeganBeforeTheDeadlineStillCounts) {
  freshCopy();
  // The 23rd pause ends 46 s in, past the deadline; its read still decides.
  fakeClock.afterSleep = [&] {
    if (fakeClock.sleeps().size() == 23) idWritten();
  };
  EXPECT_FALSE(prepare());
  EXPECT_EQ(flowLines().back(), "ID gevonden (9 cijfers)");
  EXPECT_EQ(state().snapshot().at("step"), "ready");
}

TEST_F(PrepareTest, SlowReadsLeaveFewerAttempts) {
  freshCopy();
  // Each read takes 3 s on top of its pause: passes start at 0, 5, ..., 40.
  fakeClock.afterSleep = [&] { fakeClock.advance(3s); };
  EXPECT_TRUE(prepare());
  EXPECT_EQ(fakeClock.sleeps().size(), 9u);
}

struct FailureCase {
  const char* name;
  std::function<void(PrepareTest&)> arrange;
  std::string text;  // a text ending in "(" is followed by the cause and ")"
  bool launched;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureTest : public PrepareTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  using PrepareTest::fakeDesktop;
  using PrepareTest::freshCopy;
  using PrepareTest::writeFile;
};

TEST_P(FailureTest, EndsThePreparationWithItsText) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  Error failed = prepare();
  ASSERT_TRUE(failed);
  if (c.text.back() == '(') {
    EXPECT_EQ(failed.message().rfind(c.text, 0), 0u) << failed.message();
    EXPECT_GT(failed.message().size(), c.text.size() + 1);
    EXPECT_EQ(failed.message().back(), ')');
  } else {
    EXPECT_EQ(failed.message(), c.text);
  }
  bool launched = false;
  for (const std::string& call : fakeDesktop.calls()) launched |= call.rfind("launch", 0) == 0;
  EXPECT_EQ(launched, c.launched);
  EXPECT_TRUE(fakeClock.sleeps().empty());
  // Only a RustDesk that cannot be fetched is logged by the flow itself.
  std::vector<std::string> lines = flowLines();
  bool logged = std::find(lines.begin(), lines.end(), "RustDesk klaarzetten mislukt: " + c.text) !=
                lines.end();
  EXPECT_EQ(logged, !c.launched && c.text.back() != '(');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(FailureCase{"NoCopyAndNoNetwork", [](PrepareTest&) {},
                                  "RustDesk downloaden mislukt; controleer je internetverbinding",
                                  false},
                      FailureCase{"SettingsCannotBeWritten",
                                  [](PrepareTest& t) {
                                    auto& f = static_cast<FailureTest&>(t);
                                    f.freshCopy();
                                    f.writeFile(f.fakeDesktop.configDir, "een bestand, geen map");
                                  },
                                  "RustDesk kon niet worden ingesteld (", false},
                      FailureCase{"RustDeskDoesNotStart",
                                  [](PrepareTest& t) {
                                    auto& f = static_cast<FailureTest&>(t);
                                    f.freshCopy();
                                    f.fakeDesktop.launchError = Error("No such file or directory");
                                  },
                                  "RustDesk kon niet worden gestart (No such file or directory)",
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepareTest, WithoutACodeTheIDGoesThroughTheSupportPage) {
  freshCopy();
  idWritten();
  ASSERT_FALSE(prepare());
  Snapshot s = state().snapshot();
  EXPECT_EQ(s.at("step"), "ready");
  EXPECT_EQ(s.at("id"), "123456789");
  EXPECT_EQ(s.at("continue"), supportURL("123456789"));
  EXPECT_EQ(s.at("error"), "");
  EXPECT_TRUE(fakeHttp.requests().empty());
  EXPECT_EQ(fakeDesktop.calls().back(), "clipboard 123456789");
}

struct OutcomeCase {
  int status;
  std::string step, remote, error;
  bool continued;  // handed on through the support page
  bool followed;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << "HTTP " << c.status; }

class OutcomeTest : public PrepareTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, EachPairingOutcomeHasItsOwnEnd) {
  const OutcomeCase& c = GetParam();
  state().setError("vorige fout");  // the hand-over clears it when it starts
  pairingCode = "ABCDEFGH";
  fakeHttp.answer("/remote-pairing", {reply(c.status, R"({"status":"ready","code":"x"})")});
  Snapshot during;
  fakeHttp.onPost = [&] { during = state().snapshot(); };

  finishWithID("123456789");

  EXPECT_EQ(fakeDesktop.calls(), std::vector<std::string>{"clipboard 123456789"});
  EXPECT_EQ(during["step"], "pairing");
  EXPECT_EQ(during["id"], "123456789");
  EXPECT_EQ(during["error"], "");
  Snapshot s = state().snapshot();
  EXPECT_EQ(s.at("step"), c.step);
  EXPECT_EQ(s.at("remote"), c.remote);
  EXPECT_EQ(s.at("error"), c.error);
  EXPECT_EQ(s.at("continue"), c.continued ? supportURL("123456789") : "");
  EXPECT_EQ(s.at("id"), "123456789");  // a refused ID stays visible too
  EXPECT_EQ(followedCodes(),
            c.followed ? std::vector<std::string>{"ABCDEFGH"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, OutcomeTest,
    ::testing::Values(OutcomeCase{200, "paired", "ready", "", false, true},
                      OutcomeCase{409, "paired", "completed", "", false, false},
                      OutcomeCase{422, "error", "", rejectedText, false, false},
                      OutcomeCase{404, "ready", "", "", true, false}),
    [](const auto& info) { return "HTTP" + std::to_string(info.param.status); });

TEST_F(PrepareTest, ATypedIDAfterARefusalPairsAgainUnderTheSameCode) {
  freshCopy();
  idWritten("111222333");
  pairingCode = "ABCDEFGH";
  fakeHttp.answer("/remote-pairing", {reply(422), reply(200)});
  ASSERT_FALSE(prepare());
  EXPECT_EQ(state().snapshot().at("error"), rejectedText);

  ASSERT_TRUE(submitManualID("444 555 666"));
  Snapshot s = waitForStep("paired");
  EXPECT_EQ(waitForFollow(), std::vector<std::string>{"ABCDEFGH"});
  EXPECT_EQ(s.at("remote"), "ready");
  EXPECT_EQ(s.at("id"), "444555666");
  std::vector<std::string> posts = fakeHttp.requests();
  ASSERT_EQ(posts.size(), 2u);
  for (const std::string& post : posts) {
    EXPECT_NE(post.find("\"pairing_code\":\"ABCDEFGH\""), std::string::npos) << post;
  }
  EXPECT_NE(posts[1].find("\"rustdesk_id\":\"444555666\""), std::string::npos);
}

struct TypedCase {
  const char* name;
  std::string typed;
  std::string id;  // empty: refused
};

void PrintTo(const TypedCase& c, std::ostream* out) { *out << c.name; }

class TypedTest : public PrepareTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedTest, KeepsOnlyTheDigits) {
  const TypedCase& c = GetParam();
  state().setError("vorige fout");
  Snapshot before = state().snapshot();

  bool accepted = submitManualID(c.typed);

  EXPECT_EQ(accepted, !c.id.empty());
  if (c.id.empty()) {
    EXPECT_TRUE(logMessages().empty());
    EXPECT_EQ(state().snapshot(), before);
    EXPECT_TRUE(fakeDesktop.calls().empty());
    return;
  }
  EXPECT_EQ(logMessages(), std::vector<std::string>{"ID handmatig ingevuld (" +
                                                    std::to_string(c.id.size()) + " cijfers)"});
  Snapshot s = waitForStep("ready");
  EXPECT_EQ(s.at("id"), c.id);
  EXPECT_EQ(s.at("continue"), supportURL(c.id));
  EXPECT_EQ(s.at("error"), "");
  EXPECT_EQ(fakeDesktop.calls(), std::vector<std::string>{"clipboard " + c.id});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypedTest,
    ::testing::Values(TypedCase{"Blanks", "123 456 789", "123456789"},
                      TypedCase{"Dashes", "123-456-789", "123456789"},
                      TypedCase{"LabelAndDots", "ID: 1.234.567", "1234567"},
                      // Full-width digits are not ASCII digits: dropped, not refused.
                      TypedCase{"OtherScriptDigits", "\xEF\xBC\x91\xEF\xBC\x92 456789", "456789"},
                      TypedCase{"TenDigits", "1234567890", "1234567890"},
                      TypedCase{"FiveDigits", "12345", ""},
                      TypedCase{"ElevenDigits", "123 456 789 01", ""},
                      TypedCase{"NoDigits", "geen cijfers", ""}, TypedCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepareTest, ATypedIDIsAcceptedBeforeItsHandOverRuns) {
  pairingCode = "ABCDEFGH";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fakeHttp.answer("/remote-pairing", {reply(200)});
  fakeHttp.onPost = [released] { released.wait(); };

  ASSERT_TRUE(submitManualID("123456789"));  // returns while the registration hangs
  Snapshot s = waitForStep("pairing");
  EXPECT_EQ(s.at("id"), "123456789");
  release.set_value();
  EXPECT_EQ(waitForStep("paired").at("remote"), "ready");
  EXPECT_EQ(waitForFollow(), std::vector<std::string>{"ABCDEFGH"});
}

TEST_F(PrepareTest, APairedRunFollowsTheRequestToItsEnd) {
  freshCopy();
  idWritten();
  pairingCode = "ABCDEFGH";
  startFollow = [this](const std::string& code) {
    follower = std::thread(followPairingStatus, code);
  };
  fakeHttp.answer("/remote-pairing", {reply(200, R"({"status":"ready"})")});
  fakeHttp.answer("/remote-pairing/status", {reply(200, R"({"status":"connected"})"),
                                             reply(200, R"({"status":"completed"})")});
  ASSERT_FALSE(prepare());
  ASSERT_TRUE(follower.joinable());
  follower.join();
  Snapshot s = state().snapshot();
  EXPECT_EQ(s.at("step"), "paired");
  EXPECT_EQ(s.at("remote"), "completed");
  std::vector<std::string> lines = logMessages();
  auto connected = std::find(lines.begin(), lines.end(), "status: connected");
  auto completed = std::find(lines.begin(), lines.end(), "status: completed");
  EXPECT_NE(connected, lines.end());
  EXPECT_LT(connected, completed);
}

}  // namespace
}  // namespace zq
