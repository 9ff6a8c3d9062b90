/*
 * Runs the preparation flow, the hand-over of an ID, the watch for a changed ID and the closing up
 * against a fake desktop, clock and HTTP service, and checks what comes out. A test lays down
 * files and queued answers first, then makes its call, and afterwards compares the desktop calls,
 * the recorded pauses, the log lines and the shared state. Pauses of the flow pass on the fake
 * clock, so a wait of two hours costs no real time. Typed IDs are handed over on another thread,
 * so those tests poll the state in real time before they look at results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_dir.h"
#include "fake_http.h"
#include "fakes.h"
#include "log.h"
#include "pairing.h"
#include "paths.h"
#include "prepare.h"
#include "rustdesk_facts.h"
#include "server_config.h"
#include "settings.h"
#include "state.h"
#include "support_links.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

// The requests whose following a hand-over started. Shared with the tasks that
// start them: a typed ID's hand-over runs on a task of its own that may end after
// its test.
class FollowLog {
 public:
  void add(const std::string& code) {
    std::lock_guard<std::mutex> hold(lock_);
    codes_.push_back(code);
    added_.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare it while a task is still adding.
  std::vector<std::string> codes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return codes_;
  }
  // Waits for the first follow, which a typed ID's hand-over starts last.
  std::vector<std::string> waitForFirst() {
    // The wait gives up the lock while it sleeps and takes it again to test the condition, which a
    // lock_guard cannot do.
    std::unique_lock<std::mutex> hold(lock_);
    // The condition also covers a follow that was added before the wait began. After 10 s without
    // one the list comes back empty, so the caller's comparison fails instead of the test hanging.
    added_.wait_for(hold, 10s, [this] { return !codes_.empty(); });
    return codes_;
  }

 private:
  // Mutable because codes() is const and still has to lock.
  mutable std::mutex lock_;
  std::condition_variable added_;
  std::vector<std::string> codes_;
};

// Compared in full with the error of prepare, so a change of the wording there has to be made here
// too.
const std::string noIDText =
    "RustDesk staat open, maar het ID kon niet automatisch worden uitgelezen";
const std::string rejectedText = "Het platform herkent dit ID niet. Neem het ID uit RustDesk over";

// Adds to the shared fakes an HTTP fake, a recorder for follows and helpers that put the disk in a
// known state. The hand-over starts without a pairing code; tests that want the pairing path set
// one before their call.
class PrepareTest : public testing::SeamsTest {
 protected:
  PrepareTest() {
    services().http = &fakeHttp;
    // The function holds its own shared pointer to the log and no pointer to the fixture, so a
    // copy of it that outlives the test still has a log to write to.
    handOver.startFollow = [log = follows](const std::string& code) { log->add(code); };
    state().setStart("linux", supportURL(""));
  }
  ~PrepareTest() override {
    // Destroying a std::thread that is still joinable ends the whole program. A failed ASSERT can
    // leave a test before its own join, and the members that the thread may use are destroyed only
    // after this body.
    if (follower.joinable()) follower.join();
  }

  std::string exePath() const { return joinPath(appDir(), rustdesk::exeName); }
  // A copy modified an hour ago: no download is due.
  void freshCopy() {
    writeFile(exePath(), "#!/bin/sh\n");
    // The age is set against the fake wall clock, not the real one, and has to be set after the
    // write, because writing the file stamps it with the real time.
    std::filesystem::last_write_time(fsPath(exePath()),
                                     std::chrono::file_clock::from_sys(fakeClock.wallNow() - 1h));
  }
  // The default has nine digits, which is what the log lines with \"9 cijfers\" in these tests
  // count on.
  void idWritten(const std::string& id = "123456789") {
    writeFile(joinPath(fakeDesktop.configDir, rustdesk::idConfigFile), "id = '" + id + "'\n");
  }
  // The server settings already as they should be: the next write changes nothing.
  void settingsInPlace() {
    // Runs the real writer once, so the file holds exactly what prepare would write and its own
    // write finds no difference.
    ConfigWrite first = writeServerConfig();
    // An ASSERT in a helper leaves only the helper: the failure is recorded, but the test that
    // called it goes on.
    ASSERT_FALSE(first.error) << first.error.message();
  }
  // Log lines of the ID wait and of the hand-over, without the reader's own lines.
  std::vector<std::string> flowLines() const {
    std::vector<std::string> kept;
    for (const std::string& line : logMessages()) {
      // rfind with position 0 can match only at the start of the line, so it serves as a prefix
      // test.
      if (line.rfind("poging ", 0) == 0 || line.rfind("ID ", 0) == 0 ||
          line.rfind("geen ID", 0) == 0 || line.rfind("RustDesk", 0) == 0) {
        kept.push_back(line);
      }
    }
    return kept;
  }
  // A typed ID's hand-over runs on a task of its own; wait for it to settle.
  Snapshot waitForStep(const std::string& step) {
    // Measured on the real clock, because the task runs on a real thread and the fake clock does
    // not move while this thread polls.
    auto until = std::chrono::steady_clock::now() + 10s;
    Snapshot s = state().snapshot();
    // Ends on the wanted step or after 10 s. The last snapshot is returned in both cases, so
    // callers still have to check what it holds, or fail on the fields they compare.
    while (s.at("step") != step && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      s = state().snapshot();
    }
    return s;
  }

  testing::FakeHttp fakeHttp;
  std::shared_ptr<FollowLog> follows = std::make_shared<FollowLog>();
  HandOver handOver;
  // Used by the one test that follows a request for real; in the others it stays empty and the
  // destructor skips it.
  std::thread follower;
};

// Only a real change of the settings stops a running RustDesk, and whatever
// does not run afterwards is started.
struct RestartCase {
  const char* name;
  bool running;
  // False makes the test write the settings beforehand, so that prepare finds nothing to change.
  bool settingsChange;
  std::vector<std::string> calls;  // before the clipboard
  std::vector<std::chrono::milliseconds> sleeps;
  // One entry for each pause, in the same order as sleeps: the step the state showed when that
  // pause ended.
  std::vector<std::string> stepsAtSleeps;
};

// GoogleTest finds this by argument-dependent lookup and prints the name with a failed case, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class RestartTest : public PrepareTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, RestartsOnlyAfterARealChangeWhileRunning) {
  const RestartCase& c = GetParam();
  std::vector<std::string> steps;
  // Hooked in before prepare runs, so that the step of the first pause is caught as well.
  fakeClock.afterSleep = [&] { steps.push_back(state().snapshot().at("step")); };
  freshCopy();
  idWritten();
  if (!c.settingsChange) settingsInPlace();
  fakeDesktop.running = c.running;

  ASSERT_FALSE(prepare(handOver));

  std::vector<std::string> calls = fakeDesktop.calls();
  // back() and pop_back() on an empty vector are undefined, so the test has to stop here if
  // nothing was called.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "clipboard 123456789");
  calls.pop_back();
  // The path is known only at run time. It is checked here and then cut off, so \"launch <path>\"
  // becomes \"launch\" and the table can list bare words.
  for (std::string& call : calls) {
    for (const char* kind : {"check", "launch"}) {
      if (call.rfind(std::string(kind) + " ", 0) == 0) {
        // The parentheses build a std::string first; without them two plain character pointers
        // would be added, which does not compile.
        EXPECT_EQ(call, kind + (" " + exePath()));
        call = kind;
      }
    }
  }
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(fakeClock.sleeps(), c.sleeps);
  EXPECT_EQ(steps, c.stepsAtSleeps);
  EXPECT_EQ(state().snapshot().at("step"), "ready");
}

// The last 2s in each row is the pause before the first read of the ID, under waiting_id. Only the
// row that is both running and changed has a second one before it, under configuring, which gives
// {2s, 2s}. The case names end up in the test names, so they may hold only letters and digits, no
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestartTest,
    ::testing::Values(
        RestartCase{"RunningUnchangedIsLeftAlone", true, false, {}, {2s}, {"waiting_id"}},
        // The pause falls between the stop and the start.
        RestartCase{"RunningChangedIsStoppedAndStartedAgain",
                    true,
                    true,
                    {"stop", "check", "launch"},
                    {2s, 2s},
                    {"configuring", "waiting_id"}},
        RestartCase{"NotRunningChangedIsStartedWithoutPause",
                    false,
                    true,
                    {"check", "launch"},
                    {2s},
                    {"waiting_id"}},
        RestartCase{"NotRunningUnchangedIsStarted",
                    false,
                    false,
                    {"check", "launch"},
                    {2s},
                    {"waiting_id"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Even an ID that is on disk from the start is read after one pause of 2 s. The log gives the
// number of digits and not the ID itself.
TEST_F(PrepareTest, AnIDAlreadyWrittenIsFoundOnTheFirstRead) {
  freshCopy();
  idWritten("987654321");
  ASSERT_FALSE(prepare(handOver));
  EXPECT_EQ(flowLines(), (std::vector<std::string>{
                             "RustDesk: " + exePath() + ", config: " + fakeDesktop.configDir,
                             "poging 1 om het ID te lezen",
                             "ID gevonden (9 cijfers)",
                         }));
  EXPECT_EQ(fakeClock.sleeps(), (std::vector<std::chrono::milliseconds>{2s}));
}

TEST_F(PrepareTest, WithoutAnIDTheWaitEndsAfterTheDeadline) {
  freshCopy();
  Error failed = prepare(handOver);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message(), noIDText);
  std::vector<std::string> lines = flowLines();
  // One line with the paths, 23 attempts and one closing line make 25. Attempt n therefore stands
  // at index n, which the next two checks use.
  ASSERT_EQ(lines.size(), 1u + 23u + 1u);
  EXPECT_EQ(lines[1], "poging 1 om het ID te lezen");
  EXPECT_EQ(lines[23], "poging 23 om het ID te lezen");
  EXPECT_EQ(lines.back(), "geen ID gevonden");
  // Passes start at 0, 2, 4 and so on up to 44 s, which makes 23. The next would start at 46 s and
  // is not begun.
  EXPECT_EQ(fakeClock.sleeps(), std::vector<std::chrono::milliseconds>(23, 2s));
  // prepare leaves the error step to its worker; the clipboard stays untouched.
  EXPECT_EQ(state().snapshot().at("step"), "waiting_id");
  // A call that starts with \"clipboard\" gives position 0; any other result means the call was
  // something else.
  for (const std::string& call : fakeDesktop.calls()) EXPECT_NE(call.rfind("clipboard", 0), 0u);
}

TEST_F(PrepareTest, AReadThatBeganBeforeTheDeadlineStillCounts) {
  freshCopy();
  // The 23rd pause ends 46 s in, past the deadline; its read still decides.
  fakeClock.afterSleep = [&] {
    // The pause is already counted when the hook runs, so the file appears between the 23rd pause
    // and the read that belongs to it.
    if (fakeClock.sleeps().size() == 23) idWritten();
  };
  EXPECT_FALSE(prepare(handOver));
  EXPECT_EQ(flowLines().back(), "ID gevonden (9 cijfers)");
  EXPECT_EQ(state().snapshot().at("step"), "ready");
}

TEST_F(PrepareTest, SlowReadsLeaveFewerAttempts) {
  freshCopy();
  // Each read takes 3 s on top of its pause: passes start at 0, 5, ..., 40.
  fakeClock.afterSleep = [&] { fakeClock.advance(3s); };
  EXPECT_TRUE(prepare(handOver));
  // Nine passes, because 40 / 5 + 1 = 9. A tenth would start at 45 s and is not begun, while the
  // test without an ID shows that one starting at 44 s is.
  EXPECT_EQ(fakeClock.sleeps().size(), 9u);
}

// One way for the preparation to fail before the wait for the ID. The fields are switches for the
// fakes, followed by what must come out.
struct FailureCase {
  const char* name;
  bool freshCopy;           // a RustDesk young enough to keep
  bool settingsBlocked;     // a file where RustDesk's configuration folder belongs
  const char* launchError;  // what starting RustDesk answers; nullptr: it starts
  std::string text;         // a text ending in "(" is followed by the cause and ")"
  bool launched;
  // Stands last with a default, so the rows that have no failing check can leave it out.
  const char* checkError = nullptr;  // what the check before the start answers
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureTest : public PrepareTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EndsThePreparationWithItsText) {
  const FailureCase& c = GetParam();
  if (c.freshCopy) freshCopy();
  // With a plain file under that name the folder cannot be made, so the write of the settings
  // fails.
  if (c.settingsBlocked) writeFile(fakeDesktop.configDir, "een bestand, geen map");
  if (c.launchError != nullptr) fakeDesktop.launchError = Error(c.launchError);
  if (c.checkError != nullptr) fakeDesktop.checkError = Error(c.checkError);
  Error failed = prepare(handOver);
  ASSERT_TRUE(failed);
  // For such a text only the start and the closing bracket are fixed; what stands between them is
  // the cause.
  if (c.text.back() == '(') {
    EXPECT_EQ(failed.message().rfind(c.text, 0), 0u) << failed.message();
    // The text plus \")\" alone would be size + 1, so being longer than that proves that the
    // brackets hold at least one character.
    EXPECT_GT(failed.message().size(), c.text.size() + 1);
    EXPECT_EQ(failed.message().back(), ')');
  } else {
    EXPECT_EQ(failed.message(), c.text);
  }
  bool launched = false;
  // Collects over all calls whether one starts with \"launch\". A start that fails is recorded
  // too, so the row with a launch error expects true.
  for (const std::string& call : fakeDesktop.calls()) launched |= call.rfind("launch", 0) == 0;
  EXPECT_EQ(launched, c.launched);
  // Each of these failures comes before the first pause of the ID wait.
  EXPECT_TRUE(fakeClock.sleeps().empty());
  // Only a RustDesk that cannot be fetched is logged by the flow itself.
  std::vector<std::string> lines = flowLines();
  bool logged = std::find(lines.begin(), lines.end(), "RustDesk klaarzetten mislukt: " + c.text) !=
                lines.end();
  // True for the two download rows. The settings row drops out because its text ends in \"(\", the
  // failed start because launched is true.
  EXPECT_EQ(logged, !c.launched && c.text.back() != '(');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(FailureCase{"NoCopyAndNoNetwork", false, false, nullptr,
                                  "RustDesk downloaden mislukt; controleer je internetverbinding",
                                  false},
                      FailureCase{"SettingsCannotBeWritten", true, true, nullptr,
                                  "RustDesk kon niet worden ingesteld (", false},
                      FailureCase{"RustDeskDoesNotStart", true, false, "No such file or directory",
                                  "RustDesk kon niet worden gestart (No such file or directory)",
                                  true},
                      // Refused before its start, and no other copy to be had.
                      FailureCase{"TheCopyFailsItsCheckAndNoOtherComes", true, false, nullptr,
                                  "RustDesk downloaden mislukt; controleer je internetverbinding",
                                  false, "de handtekening klopt niet"}),
    [](const auto& info) { return std::string(info.param.name); });

// pairingCode is left unset here, so the ID goes into the address of the support page and no
// request may be sent.
TEST_F(PrepareTest, WithoutACodeTheIDGoesThroughTheSupportPage) {
  freshCopy();
  idWritten();
  ASSERT_FALSE(prepare(handOver));
  Snapshot s = state().snapshot();
  EXPECT_EQ(s.at("step"), "ready");
  EXPECT_EQ(s.at("id"), "123456789");
  EXPECT_EQ(s.at("continue"), supportURL("123456789"));
  EXPECT_EQ(s.at("error"), "");
  EXPECT_TRUE(fakeHttp.requests().empty());
  EXPECT_EQ(fakeDesktop.calls().back(), "clipboard 123456789");
}

// The answer of the registration and the state it must lead to; step, remote and error are the
// state fields of the same names.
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
  handOver.pairingCode = "ABCDEFGH";
  // The body is the same for every status and says \"ready\", yet the 409 row expects
  // \"completed\": the outcome follows from the status and not from the body.
  fakeHttp.answer(c.status, R"({"status":"ready","code":"x"})");
  Snapshot during;
  // Copies the state at the moment the request arrives, which shows that step and ID are set, and
  // the old error is cleared, before anything is sent.
  fakeHttp.onRequest = [&](const testing::FakeRequest&) { during = state().snapshot(); };

  // Called directly and on this thread, so the results can be read as soon as it returns, and no
  // check or launch stands among the calls.
  finishWithID(handOver, "123456789");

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
  EXPECT_EQ(follows->codes(),
            c.followed ? std::vector<std::string>{"ABCDEFGH"} : std::vector<std::string>{});
}

// Only 200 leads to following, since 409 is already at its end. 422 stops with an error that the
// user can answer by typing an ID. 404 falls back to the support page, so its row is the only one
// with an address in \"continue\".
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
  handOver.pairingCode = "ABCDEFGH";
  // Answers are handed out in the order they are queued: the refusal goes to the ID that prepare
  // found, the 200 to the typed one.
  fakeHttp.answer(422, "{}");
  fakeHttp.answer(200, "{}");
  ASSERT_FALSE(prepare(handOver));
  EXPECT_EQ(state().snapshot().at("error"), rejectedText);

  // Accepted because the first hand-over ended in a refusal; after a success a typed ID would
  // start nothing. The blanks are dropped, which gives 444555666.
  ASSERT_TRUE(submitManualID(handOver, "444 555 666"));
  Snapshot s = waitForStep("paired");
  // The step turns to paired before the follow is started, so seeing the step is not enough and
  // the follow needs a wait of its own.
  EXPECT_EQ(follows->waitForFirst(), std::vector<std::string>{"ABCDEFGH"});
  EXPECT_EQ(s.at("remote"), "ready");
  EXPECT_EQ(s.at("id"), "444555666");
  std::vector<testing::FakeRequest> posts = fakeHttp.requests();
  ASSERT_EQ(posts.size(), 2u);
  for (const testing::FakeRequest& post : posts) {
    EXPECT_NE(post.body.find("\"pairing_code\":\"ABCDEFGH\""), std::string::npos) << post.body;
  }
  EXPECT_NE(posts[1].body.find("\"rustdesk_id\":\"444555666\""), std::string::npos);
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
  // Kept whole, so that a refusal can be checked against every field at once, the old error among
  // them.
  Snapshot before = state().snapshot();

  bool accepted = submitManualID(handOver, c.typed);

  EXPECT_EQ(accepted, !c.id.empty());
  // A refused text must leave no trace: no log line, no change of state and no clipboard call.
  if (c.id.empty()) {
    EXPECT_TRUE(logMessages().empty());
    EXPECT_EQ(state().snapshot(), before);
    EXPECT_TRUE(fakeDesktop.calls().empty());
    return;
  }
  // Read straight after the return and before the wait for the task, so the call itself has to
  // write the line. It gives the number of digits that are left, not the length of what was typed.
  EXPECT_EQ(logMessages(), std::vector<std::string>{"ID handmatig ingevuld (" +
                                                    std::to_string(c.id.size()) + " cijfers)"});
  Snapshot s = waitForStep("ready");
  EXPECT_EQ(s.at("id"), c.id);
  EXPECT_EQ(s.at("continue"), supportURL(c.id));
  EXPECT_EQ(s.at("error"), "");
  // Looked at once the step is ready, so the copy to the clipboard has to come before that step is
  // set.
  EXPECT_EQ(fakeDesktop.calls(), std::vector<std::string>{"clipboard " + c.id});
}

// Six to ten digits must pass once everything else is dropped. The rows test both edges:
// \"456789\" with 6 and \"1234567890\" with 10 are taken, \"12345\" with 5 and \"123 456 789 01\"
// with 11 are refused. Letters and punctuation do not refuse a text by themselves, as \"ID:
// 1.234.567\" shows.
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
  handOver.pairingCode = "ABCDEFGH";
  std::promise<void> release;
  // Shared, because the lambda below is stored as a copyable function and a plain future can only
  // be moved.
  std::shared_future<void> released = release.get_future().share();
  fakeHttp.answer(200, "{}");
  // Holds the registration until the test lets go. Should the test end early, the destroyed
  // promise makes the future ready too, so the task does not wait for ever.
  fakeHttp.onRequest = [released](const testing::FakeRequest&) { released.wait(); };

  ASSERT_TRUE(submitManualID(handOver, "123456789"));  // returns while the registration hangs
  Snapshot s = waitForStep("pairing");
  EXPECT_EQ(s.at("id"), "123456789");
  release.set_value();
  EXPECT_EQ(waitForStep("paired").at("remote"), "ready");
  // Starting the follow is the last thing the task does, so waiting for it also keeps the fixture
  // in place until then.
  EXPECT_EQ(follows->waitForFirst(), std::vector<std::string>{"ABCDEFGH"});
}

TEST_F(PrepareTest, APairedRunFollowsTheRequestToItsEnd) {
  freshCopy();
  idWritten();
  handOver.pairingCode = "ABCDEFGH";
  // Runs in this test's thread, from prepare: the follower is joined below.
  handOver.startFollow = [this](const std::string& code) {
    // Takes the code by value, since the thread runs on after the reference it came from is gone.
    follower = std::thread([code] { followPairingStatus(code); });
  };
  fakeHttp.answer(200, R"({"status":"ready"})");      // the registration
  fakeHttp.answer(200, R"({"status":"connected"})");  // the status, twice
  fakeHttp.answer(200, R"({"status":"completed"})");
  ASSERT_FALSE(prepare(handOver));
  // Joining a thread that was never started throws, so the test stops here if no follow began.
  ASSERT_TRUE(follower.joinable());
  // The state and the log are complete only when the follower has ended, so nothing is read before
  // this.
  follower.join();
  Snapshot s = state().snapshot();
  EXPECT_EQ(s.at("step"), "paired");
  EXPECT_EQ(s.at("remote"), "completed");
  std::vector<std::string> lines = logMessages();
  auto connected = std::find(lines.begin(), lines.end(), "status: connected");
  auto completed = std::find(lines.begin(), lines.end(), "status: completed");
  EXPECT_NE(connected, lines.end());
  // Both iterators point into the same vector, so the smaller one is the earlier line: connected
  // has to be logged before completed.
  EXPECT_LT(connected, completed);
}

// --- an installed RustDesk ----------------------------------------------------

struct InstalledCase {
  const char* name;
  bool running;
  bool folderKnown;
  const char* settings;  // the service's RustDesk2.toml; nullptr: none; "ours": the help desk's
  const char* id;        // the service's RustDesk.toml id; nullptr: none
  std::string why;       // empty: the service's ID is handed over
};

void PrintTo(const InstalledCase& c, std::ostream* out) { *out << c.name; }

class InstalledTest : public PrepareTest, public ::testing::WithParamInterface<InstalledCase> {};

TEST_P(InstalledTest, NothingOfTheCustomersIsTouched) {
  const InstalledCase& c = GetParam();
  const std::string serviceDir = path("service-config");
  // An unknown folder is passed as an empty path. The files below are still written to the service
  // folder, so only the missing path can be the reason for a refusal.
  fakeDesktop.installed = {true, c.running, c.folderKnown ? serviceDir : std::string()};
  if (c.settings != nullptr) {
    // Merging into an empty text yields a file with just the settings that the merge adds.
    std::string text = std::string(c.settings) == "ours" ? mergeServerConfig("") : c.settings;
    writeFile(joinPath(serviceDir, rustdesk::serverConfigFile), text);
  }
  if (c.id != nullptr) {
    writeFile(joinPath(serviceDir, rustdesk::idConfigFile), std::string("id = '") + c.id + "'\n");
  }
  idWritten("555666777");  // the user's side: never handed over
  // With a RustDesk running on the user's side, an attempt to end it would show up as a call.
  fakeDesktop.running = true;
  handOver.pairingCode = "ABCDEFGH";
  fakeHttp.answer(200, R"({"status":"ready"})");
  std::vector<std::string> watched;
  // Runs inside prepare, so the references to the locals are still valid when it is called.
  handOver.startWatch = [&](const std::string& id, const std::string& folder) {
    watched = {id, folder};
  };

  // An installed copy that cannot be used is no failure: prepare returns no error in any of the
  // rows, and the state and the log tell them apart.
  ASSERT_FALSE(prepare(handOver));

  // Nothing downloaded, ended, written or started.
  EXPECT_FALSE(std::filesystem::exists(fsPath(exePath())));
  EXPECT_FALSE(
      std::filesystem::exists(fsPath(joinPath(fakeDesktop.configDir, rustdesk::serverConfigFile))));
  std::vector<std::string> lines = logMessages();
  EXPECT_EQ(lines.at(0), "RustDesk is geïnstalleerd als dienst");
  Snapshot s = state().snapshot();
  if (c.why.empty()) {
    EXPECT_EQ(fakeDesktop.calls(), std::vector<std::string>{std::string("clipboard ") + c.id});
    EXPECT_EQ(s.at("step"), "paired");
    EXPECT_EQ(s.at("id"), c.id);
    ASSERT_EQ(fakeHttp.requests().size(), 1u);
    EXPECT_NE(fakeHttp.requests()[0].body.find(std::string("\"rustdesk_id\":\"") + c.id),
              std::string::npos);
    // The watch has to look in the folder of the service, where this ID came from, and not in the
    // user's.
    EXPECT_EQ(watched, (std::vector<std::string>{c.id, serviceDir}));
  } else {
    EXPECT_TRUE(fakeDesktop.calls().empty());
    // The step installed takes the place of an error: the ID stays empty, nothing is sent and no
    // watch starts. The reason is found only in the last log line.
    EXPECT_EQ(s.at("step"), "installed");
    EXPECT_EQ(s.at("id"), "");
    EXPECT_TRUE(fakeHttp.requests().empty());
    EXPECT_TRUE(watched.empty());
    EXPECT_EQ(lines.back(), "geen ID doorgegeven: " + c.why);
  }
}

// The first row has everything in order. Each later row spoils exactly one thing in it, in the
// order of the fields, so its reason can come from that alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledTest,
    ::testing::Values(InstalledCase{"ServesTheHelpDesk", true, true, "ours", "1234567890", ""},
                      InstalledCase{"Stopped", false, true, "ours", "1234567890",
                                    "de dienst draait niet"},
                      InstalledCase{"FolderUnknown", true, false, "ours", "1234567890",
                                    "de instellingen van de dienst zijn onbekend"},
                      InstalledCase{"SettingsUnreadable", true, true, nullptr, "1234567890",
                                    "de instellingen van de dienst zijn niet leesbaar"},
                      InstalledCase{"PublicServer", true, true, "[options]\nkey = 'x'\n",
                                    "1234567890", "de dienst gebruikt een andere server"},
                      InstalledCase{"NoID", true, true, "ours", nullptr,
                                    "het ID van de dienst is niet leesbaar"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the installed cases: the fake reports no installed copy by default, so no log
// line may mention a service.
TEST_F(PrepareTest, WithoutAnInstalledCopyNothingIsSaidOfOne) {
  freshCopy();
  idWritten();
  ASSERT_FALSE(prepare(handOver));
  for (const std::string& line : logMessages()) EXPECT_EQ(line.find("dienst"), std::string::npos);
}

// RustDesk saves its settings while it runs: the file is written only once it is gone.
TEST_F(PrepareTest, ARunningRustDeskIsEndedBeforeTheFileIsWritten) {
  freshCopy();
  idWritten();
  fakeDesktop.running = true;
  std::vector<bool> runningAtWrite;
  // Called when a file is replaced, and notes whether RustDesk still ran at that moment. The empty
  // Error means success, so prepare carries on.
  fakeDesktop.onReplace = [&](const std::string&, const std::string&) {
    runningAtWrite.push_back(fakeDesktop.rustDeskRunning());
    return Error();
  };
  ASSERT_FALSE(prepare(handOver));
  // One entry and it is false: the file was replaced once, with RustDesk already gone.
  EXPECT_EQ(runningAtWrite, std::vector<bool>{false});
  EXPECT_EQ(fakeDesktop.calls().at(0), "stop");
}

// --- one hand-over at a time ---------------------------------------------------

TEST_F(PrepareTest, ASecondTypedIDWhileOneRunsStartsNothing) {
  handOver.pairingCode = "ABCDEFGH";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fakeHttp.answer(200, "{}");
  // A second answer lies ready, so a second hand-over started by mistake would succeed and show up
  // in the counts below.
  fakeHttp.answer(200, "{}");
  fakeHttp.onRequest = [released](const testing::FakeRequest&) { released.wait(); };

  ASSERT_TRUE(submitManualID(handOver, "123456789"));
  // From here the first hand-over hangs in its request, which makes the next calls overlap with it
  // for certain.
  waitForStep("pairing");
  // Enter pressed again, and a page calling again with another ID: answered, nothing started.
  EXPECT_TRUE(submitManualID(handOver, "123456789"));
  EXPECT_TRUE(submitManualID(handOver, "987654321"));
  // The digits are checked even while a hand-over runs, so a text that holds no ID is still
  // refused.
  EXPECT_FALSE(submitManualID(handOver, "12"));
  release.set_value();
  EXPECT_EQ(waitForStep("paired").at("id"), "123456789");
  EXPECT_EQ(follows->waitForFirst(), std::vector<std::string>{"ABCDEFGH"});
  // Done: later calls start nothing either.
  EXPECT_TRUE(submitManualID(handOver, "987654321"));
  // The direct way in is held back as well, not only the typed one.
  finishWithID(handOver, "987654321");
  EXPECT_EQ(fakeHttp.requests().size(), 1u);
  EXPECT_EQ(follows->codes().size(), 1u);
  EXPECT_EQ(state().snapshot().at("id"), "123456789");
  std::vector<std::string> calls = fakeDesktop.calls();
  EXPECT_EQ(calls, std::vector<std::string>{"clipboard 123456789"});
}

// begin() is true only for the caller who may go on. end(false) opens the gate for another try,
// end(true) leaves it shut, so the results run true, false, true, false.
TEST_F(PrepareTest, TheGateOpensAgainOnlyAfterARefusal) {
  HandOverGate gate;
  EXPECT_TRUE(gate.begin());
  EXPECT_FALSE(gate.begin());
  gate.end(false);
  EXPECT_TRUE(gate.begin());
  gate.end(true);
  EXPECT_FALSE(gate.begin());
}

// --- the ID that RustDesk changes ------------------------------------------------

class WatchTest : public PrepareTest {
 protected:
  WatchTest() {
    // RustDesk picks a new ID on its own after the third look.
    fakeClock.afterSleep = [this] {
      if (fakeClock.sleeps().size() == 3) idWritten("1987654321");
    };
    idWritten("123456789");
  }
  // Ends the watch at the n-th look by making the request final.
  void finalAt(std::size_t n) {
    fakeClock.afterSleep = [this, n] {
      if (fakeClock.sleeps().size() == 3) idWritten("1987654321");
      if (fakeClock.sleeps().size() == n) state().setRemoteStatus("completed");
    };
  }
};

TEST_F(WatchTest, UnderAPairingCodeTheNewIDIsRegisteredUnderTheSameCode) {
  // Puts the state where a first successful hand-over would have left it, because watchID is
  // called here without prepare.
  state().beginPairing("123456789");
  state().setPaired("ready");
  fakeHttp.answer(200, R"({"status":"ready"})");
  finalAt(6);
  watchID("ABCDEFGH", "123456789", fakeDesktop.configDir);

  EXPECT_EQ(fakeDesktop.calls(), std::vector<std::string>{"clipboard 1987654321"});
  Snapshot s = state().snapshot();
  EXPECT_EQ(s.at("id"), "1987654321");
  EXPECT_EQ(s.at("step"), "paired");
  ASSERT_EQ(fakeHttp.requests().size(), 1u);
  // The body is compared as a whole, so the order of its fields and the absence of others are
  // fixed too.
  EXPECT_EQ(fakeHttp.requests()[0].body, std::string(R"({"pairing_code":"ABCDEFGH","platform":")") +
                                             std::string(platformName) +
                                             R"(","rustdesk_id":"1987654321"})");
  std::vector<std::string> lines = logMessages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ID gewijzigd (10 cijfers)"), 1);
  for (const std::string& line : lines) EXPECT_EQ(line.find("1987654321"), std::string::npos);
  // Looks every 2 s, and not after the request is final.
  EXPECT_EQ(fakeClock.sleeps(), std::vector<std::chrono::milliseconds>(6, 2s));
}

TEST_F(WatchTest, OnTheSupportPagePathTheAddressCarriesTheNewID) {
  state().setReady("123456789");
  finalAt(5);
  watchID("", "123456789", fakeDesktop.configDir);
  Snapshot s = state().snapshot();
  EXPECT_EQ(s.at("id"), "1987654321");
  // The address has to move along with the ID; otherwise the support page would still be opened
  // with the old one.
  EXPECT_EQ(s.at("continue"), supportURL("1987654321"));
  EXPECT_TRUE(fakeHttp.requests().empty());
  EXPECT_EQ(fakeDesktop.calls(), std::vector<std::string>{"clipboard 1987654321"});
}

TEST_F(WatchTest, AnIDThatCannotBeReadForAMomentIsNoChange) {
  state().setReady("123456789");
  // The file is empty at pause 2, holds the same ID again at pause 3, and the request expires at
  // pause 4. If the empty reading were kept as the last known ID, its return at pause 3 would
  // count as a change and reach the clipboard.
  fakeClock.afterSleep = [this] {
    if (fakeClock.sleeps().size() == 2)
      writeFile(joinPath(fakeDesktop.configDir, rustdesk::idConfigFile), "");
    if (fakeClock.sleeps().size() == 3) idWritten("123456789");
    if (fakeClock.sleeps().size() == 4) state().setRemoteStatus("expired");
  };
  watchID("", "123456789", fakeDesktop.configDir);
  EXPECT_TRUE(fakeDesktop.calls().empty());
  EXPECT_EQ(state().snapshot().at("id"), "123456789");
}

TEST_F(WatchTest, EndsAfterTwoHours) {
  // Removes the hook that would change the ID. The status does not become final either, so time
  // alone can end the watch.
  fakeClock.afterSleep = nullptr;
  auto start = fakeClock.now();
  watchID("", "123456789", fakeDesktop.configDir);
  // Exactly two hours on the fake clock, which is 3600 pauses of 2 s.
  EXPECT_EQ(fakeClock.now() - start, 2h);
}

// The first hand-over is not held back by the watch: it starts after it.
TEST_F(PrepareTest, TheWatchStartsAfterTheFirstHandOverWithRustDesksFolder) {
  freshCopy();
  idWritten();
  std::vector<std::string> watched;
  handOver.startWatch = [&](const std::string& id, const std::string& folder) {
    // Records the step as well: \"ready\" shows that the hand-over was finished when the watch was
    // started.
    watched = {id, folder, state().snapshot().at("step")};
  };
  ASSERT_FALSE(prepare(handOver));
  EXPECT_EQ(watched, (std::vector<std::string>{"123456789", fakeDesktop.configDir, "ready"}));
}

// --- closing up ---------------------------------------------------------------------

TEST_F(PrepareTest, CloseUpEndsOnlyWhatThisRunStartedAndSaysSo) {
  for (bool launched : {true, false}) {
    SCOPED_TRACE(launched);
    // Each pass needs its own state, because \"closed\" set in the first pass would still be there
    // in the second.
    AssistantState fresh;
    services().state = &fresh;
    // Empties the log for the same reason: the second pass expects no line at all.
    std::filesystem::remove(fsPath(logPath()));
    fakeDesktop.running = true;
    fakeDesktop.launched = launched;
    closeUp();
    EXPECT_EQ(fakeDesktop.calls().back(), "end own " + appDir());
    // A RustDesk that this run did not launch has to be still running afterwards.
    EXPECT_EQ(fakeDesktop.rustDeskRunning(), !launched);
    EXPECT_EQ(state().snapshot().at("closed"), launched ? "1" : "");
    EXPECT_EQ(logMessages(), launched ? std::vector<std::string>{"RustDesk gesloten"}
                                      : std::vector<std::string>{});
    // Points back to the state of the fixture before fresh goes out of scope, so that no pointer
    // to a destroyed object stays behind.
    services().state = &record;
  }
}

}  // namespace
}  // namespace zq
