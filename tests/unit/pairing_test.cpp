/*
 * Drives the pairing client against a scripted HTTP fake and a fake clock, so that minutes and
 * hours of waiting pass at once. pairRemote registers an ID and retries until it is accepted,
 * refused or out of attempts; pairingPost sends one request and decodes one answer;
 * followPairingStatus polls until a final state or the deadline. A test queues its answers, runs
 * one of these, and then compares requests, sleeps, log lines or the shared state. Answers queued
 * beyond the expected end would show up as extra requests if the client failed to stop.
 */
#include "pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_http.h"
#include "fakes.h"
#include "log.h"
#include "paths.h"
#include "settings.h"
#include "state.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// One scripted exchange: a status and body, or no response at all.
struct Step {
  // Not explicit, so the tables can write {429} or {200, ready} in place of a Step.
  Step(int status, std::string body = {}) : status(status), body(std::move(body)) {}
  int status;  // 0: no response
  std::string body;
};
constexpr int lost = 0;

class PairingTest : public testing::SeamsTest {
 protected:
  PairingTest() { services().http = &fakeHttp; }

  // Answers are used in the order they are queued, one for each request.
  void script(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.status == lost)
        fakeHttp.noResponse("connection refused");
      else
        fakeHttp.answer(s.status, s.body);
    }
  }

  // Whole seconds, rounded down; the list has one entry for each sleep, in order.
  std::vector<long long> sleptSeconds() const {
    std::vector<long long> out;
    for (auto d : fakeClock.sleeps())
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }

  testing::FakeHttp fakeHttp;
};

std::string supportAPI(const std::string& path) {
  return std::string(supportBase) + "/api/v1" + path;
}

// --- registration ----------------------------------------------------------

struct RegistrationCase {
  const char* name;
  // May be longer than `requests`: a last 200 after six failures must stay unused.
  std::vector<Step> steps;
  PairOutcome outcome;
  std::size_t requests;
  // In seconds. The sixth failure is followed by a wait too, so six failed attempts give six
  // waits.
  std::vector<long long> waits;
  Lines log;
};

Lines repeat(const std::string& line, int n) { return Lines(n, line); }
Lines attemptsLost(int n) {
  Lines lines;
  for (int i = 1; i <= n; ++i)
    lines.push_back("koppelen poging " + std::to_string(i) + ": netwerkfout connection refused");
  return lines;
}

// Must be defined above the table: within one source file such objects are initialized in order of
// definition, and the table copies this text.
const std::string ready = R"({"status":"ready"})";

// A lost answer or a server error waits 3 seconds times the number of the attempt: 3, 6, 9 and so
// on up to 18. A 429 waits 60 instead but uses up an attempt, so lost, 429, 503 waits 3, 60, 9.
// After six failed attempts the outcome is Fallback. 404 and 410 fall back at once, 409 gives
// Closed, 422 gives Rejected, and a 200 counts as Paired even when its body cannot be read.
const RegistrationCase registrationCases[] = {
    {"AcceptedAtOnce",
     {{200, ready}},
     PairOutcome::Paired,
     1,
     {},
     {"koppelen gelukt (status ready)"}},
    {"TwoServerErrorsThenAccepted",
     {{500, "oops"}, {500, ""}, {200, ready}},
     PairOutcome::Paired,
     3,
     {3, 6},
     {"koppelen poging 1: HTTP 500", "koppelen poging 2: HTTP 500",
      "koppelen gelukt (status ready)"}},
    {"SixMissingAnswersFallBack",
     {{lost}, {lost}, {lost}, {lost}, {lost}, {lost}, {200, ready}},
     PairOutcome::Fallback,
     6,
     {3, 6, 9, 12, 15, 18},
     attemptsLost(6)},
    {"TooManyEveryTimeWaitsAMinuteEachAndFallsBack",
     {{429}, {429}, {429}, {429}, {429}, {429}, {200, ready}},
     PairOutcome::Fallback,
     6,
     {60, 60, 60, 60, 60, 60},
     repeat("koppelen: te vaak geprobeerd, een minuut wachten", 6)},
    {"TooManyThenAccepted",
     {{429}, {200, ready}},
     PairOutcome::Paired,
     2,
     {60},
     {"koppelen: te vaak geprobeerd, een minuut wachten", "koppelen gelukt (status ready)"}},
    {"LostThenTooManyKeepsCountingAttempts",
     {{lost}, {429}, {503}, {200, ready}},
     PairOutcome::Paired,
     4,
     {3, 60, 9},
     {"koppelen poging 1: netwerkfout connection refused",
      "koppelen: te vaak geprobeerd, een minuut wachten", "koppelen poging 3: HTTP 503",
      "koppelen gelukt (status ready)"}},
    {"UnknownCodeFallsBackAtOnce",
     {{404, R"({"code":"unknown_code"})"}},
     PairOutcome::Fallback,
     1,
     {},
     {"koppelen: 404 unknown_code, terugval naar /support"}},
    {"ExpiredCodeFallsBackAtOnce",
     {{410, R"({"code":"expired"})"}},
     PairOutcome::Fallback,
     1,
     {},
     {"koppelen: 410 expired, terugval naar /support"}},
    {"ClosedRequest",
     {{409, R"({"status":"completed","code":"closed"})"}},
     PairOutcome::Closed,
     1,
     {},
     {"koppelen: verzoek afgesloten (completed)"}},
    {"RejectedID",
     {{422, R"({"code":"invalid_rustdesk_id"})"}},
     PairOutcome::Rejected,
     1,
     {},
     {"koppelen: platform weigert het ID (invalid_rustdesk_id)"}},
    {"AcceptedWithABodyThatIsNoJSON",
     {{200, "<html>OK</html>"}},
     PairOutcome::Paired,
     1,
     {},
     {"koppelen gelukt (status )"}},
    {"BodyMemberNamedLikeTheStatusFieldChangesNothing",
     {{500, R"({"HTTP":200,"http":200,"status":"ready"})"}, {404, R"({"HTTP":200,"code":"gone"})"}},
     PairOutcome::Fallback,
     2,
     {3},
     {"koppelen poging 1: HTTP 500", "koppelen: 404 gone, terugval naar /support"}},
};

class RegistrationTest : public PairingTest,
                         public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationTest, OutcomeWaitsAndLog) {
  const RegistrationCase& c = GetParam();
  script(c.steps);
  EXPECT_EQ(pairRemote("ABCDEFGH", "123456789"), c.outcome);
  // Compared with the script, this proves when the client stops: "SixMissingAnswersFallBack"
  // queues seven answers and may use six.
  EXPECT_EQ(fakeHttp.requests().size(), c.requests);
  EXPECT_EQ(sleptSeconds(), c.waits);
  EXPECT_EQ(logMessages(), c.log);
}

// GoogleTest accepts only letters, digits and underscores in these names, and no name twice.
INSTANTIATE_TEST_SUITE_P(Pairing, RegistrationTest, ::testing::ValuesIn(registrationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingTest, EveryAttemptSendsTheSameRequest) {
  // Two failures of different kinds come first, so that a retry after either is compared with the
  // first request.
  script({{500}, {lost}, {200, ready}});
  ASSERT_EQ(pairRemote("ABCDEFGH", "123456789"), PairOutcome::Paired);
  const std::string body = R"({"pairing_code":"ABCDEFGH","platform":")" +
                           std::string(platformName) + R"(","rustdesk_id":"123456789"})";
  const Headers headers = {{"Accept", "application/json"},
                           {"Content-Type", "application/json"},
                           {"User-Agent", "RIReravir/1.0.4 (" + std::string(platformName) + ")"}};
  auto requests = fakeHttp.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, supportAPI("/remote-pairing"));
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.headers, headers);
    EXPECT_EQ(r.limit, 20s);
  }
}

// --- one response, decoded --------------------------------------------------

struct DecodeCase {
  const char* body;
  const char* status;
  const char* code;
};

TEST_F(PairingTest, OnlyStatusAndCodeOfTheFirstJSONValueAreRead) {
  // Only a complete first value that is an object counts, and text after it is ignored. Member
  // names are compared exactly, a value that is not text reads as empty, and of two equal names
  // the last wins.
  const DecodeCase cases[] = {
      {R"({"status":"ready","code":"ok","other":1})", "ready", "ok"},
      {"", "", ""},
      {"not json", "", ""},
      {R"({"status":"ready")", "", ""},  // cut off: nothing counts
      {R"({"status":"a"} {"status":"b"})", "a", ""},
      {R"({"status":5,"code":"c"})", "", "c"},
      {R"({"nested":{"status":"deep"},"status":"top"})", "top", ""},
      {R"([{"status":"ready"}])", "", ""},
      {R"("ready")", "", ""},
      {R"({"Status":"ready","CODE":"x"})", "", ""},
      {R"({"status":"ready","status":"connected"})", "connected", ""},
      // A byte that is not UTF-8 is replaced; the members around it still count.
      {"{\"status\":\"completed\",\"code\":\"caf\xe9\"}", "completed", "caf\xEF\xBF\xBD"},
      {"{\"x\xff\":1,\"status\":\"revoked\"}", "revoked", ""},
  };
  for (const DecodeCase& c : cases) {
    // pairingPost hands the HTTP status on as it is and decodes the body whatever that status
    // says, so an unusual one will do.
    fakeHttp.answer(418, c.body);
    PairingReply reply = pairingPost("/remote-pairing/status", {{"pairing_code", "ABCDEFGH"}});
    SCOPED_TRACE(c.body);
    // An unreadable body leaves the error unset and the texts empty; a missing response sets it.
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.result.http, 418);
    EXPECT_EQ(reply.result.status, c.status);
    EXPECT_EQ(reply.result.code, c.code);
  }
}

TEST_F(PairingTest, NoResponseGivesZeroEmptyTextsAndTheError) {
  fakeHttp.noResponse("Could not resolve host");
  PairingReply reply = pairingPost("/remote-pairing/status", {{"pairing_code", "ABCDEFGH"}});
  EXPECT_EQ(reply.error.message(), "Could not resolve host");
  EXPECT_EQ(reply.result.http, 0);
  EXPECT_EQ(reply.result.status, "");
  EXPECT_EQ(reply.result.code, "");
  EXPECT_EQ(fakeHttp.requests().at(0).url, supportAPI("/remote-pairing/status"));
  EXPECT_EQ(fakeHttp.requests().at(0).body, R"({"pairing_code":"ABCDEFGH"})");
}

TEST_F(PairingTest, FieldsAreSentSortedWhateverTheirOrder) {
  fakeHttp.answer(200);
  pairingPost("/x", {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}, {"_", "4"}});
  // The order is by byte value: "A" is 0x41, "_" 0x5F, "a" 0x61 and "z" 0x7A.
  EXPECT_EQ(fakeHttp.requests().at(0).body, R"({"Alpha":"2","_":"4","alpha":"3","zeta":"1"})");
}

// --- following the request ----------------------------------------------------

class FollowTest : public PairingTest {
 protected:
  FollowTest() {
    // Starts where an accepted registration ends. Tests that loop must set this again, since each
    // round leaves a final state behind.
    state().setPaired("ready");
    // What the record showed when each poll went out.
    fakeHttp.onRequest = [this](const testing::FakeRequest&) {
      remoteAtPoll.push_back(state().snapshot().at("remote"));
    };
  }
  std::string remote() const { return state().snapshot().at("remote"); }
  std::vector<std::string> remoteAtPoll;
};

TEST_F(FollowTest, ConnectedThenCompletedEndsAfterTheSecondAnswer) {
  // The third answer must stay unused: there are two polls with one wait of 5 seconds between
  // them, and none after the final state.
  script({{200, R"({"status":"connected"})"}, {200, R"({"status":"completed"})"}, {200, ready}});
  followPairingStatus("ABCDEFGH");
  EXPECT_EQ(remoteAtPoll, (std::vector<std::string>{"ready", "connected"}));
  EXPECT_EQ(remote(), "completed");
  EXPECT_EQ(sleptSeconds(), (std::vector<long long>{5}));
  EXPECT_EQ(logMessages(), (Lines{"status: connected", "status: completed",
                                  "status: completed, stoppen met volgen"}));
  auto requests = fakeHttp.requests();
  EXPECT_EQ(requests.at(0).url, supportAPI("/remote-pairing/status"));
  EXPECT_EQ(requests.at(0).body, R"({"pairing_code":"ABCDEFGH"})");
}

TEST_F(FollowTest, OnlyTheExactLowerCaseFinalStatesEndIt) {
  script({{200, R"({"status":"Completed"})"},
          {200, R"({"status":"waiting"})"},
          {200, R"({"status":"revoked"})"}});
  followPairingStatus("ABCDEFGH");
  EXPECT_EQ(remoteAtPoll, (std::vector<std::string>{"ready", "Completed", "waiting"}));
  EXPECT_EQ(remote(), "revoked");
  EXPECT_EQ(logMessages(), (Lines{"status: Completed", "status: waiting", "status: revoked",
                                  "status: revoked, stoppen met volgen"}));
}

TEST_F(FollowTest, AnAnswerWithoutStatusStoresEmptyTextAndPollingGoesOn) {
  // The empty text replaces "ready" in the record, and it is logged as a change like any other.
  script({{200, "{}"}, {200, R"({"status":"expired"})"}});
  followPairingStatus("ABCDEFGH");
  EXPECT_EQ(remoteAtPoll, (std::vector<std::string>{"ready", ""}));
  EXPECT_EQ(logMessages(),
            (Lines{"status: ", "status: expired", "status: expired, stoppen met volgen"}));
}

TEST_F(FollowTest, AServerChosenTextIsLoggedShort) {
  // The record keeps it whole; only the log line is cut, on a character boundary.
  const std::string longStatus = "\xC3\xA9" + std::string(200, 'x');
  script({{200, "{\"status\":\"" + longStatus + "\"}"}, {200, R"({"status":"completed"})"}});
  followPairingStatus("ABCDEFGH");
  EXPECT_EQ(remoteAtPoll, (std::vector<std::string>{"ready", longStatus}));
  // The first character takes 2 bytes and 78 x follow, so 80 bytes stay before the ellipsis.
  const std::string cut = "\xC3\xA9" + std::string(78, 'x') + "\xE2\x80\xA6";
  EXPECT_EQ(logMessages(), (Lines{"status: " + cut, "status: completed",
                                  "status: completed, stoppen met volgen"}));
  // The registration's lines, too.
  std::filesystem::remove(fsPath(logPath()));
  // Here the two-byte character would fill bytes 80 and 81. It is dropped whole rather than split,
  // so 79 bytes stay.
  script({{422, "{\"code\":\"" + std::string(79, 'y') + "\xC3\xA9z\"}"}});
  EXPECT_EQ(pairRemote("ABCDEFGH", "123456789"), PairOutcome::Rejected);
  EXPECT_EQ(logMessages(), (Lines{"koppelen: platform weigert het ID (" + std::string(79, 'y') +
                                  "\xE2\x80\xA6)"}));
}

TEST_F(FollowTest, GoneWhileFollowingIsExpired) {
  for (int gone : {404, 410}) {
    SCOPED_TRACE(gone);
    state().setPaired("ready");
    std::filesystem::remove(fsPath(logPath()));
    // The HTTP status decides: the "completed" in the body of a 404 or 410 is not used. Both
    // answers are consumed in each round, so the next one starts with an empty queue.
    script({{200, R"({"status":"connected"})"}, {gone, R"({"status":"completed"})"}});
    followPairingStatus("ABCDEFGH");
    EXPECT_EQ(remote(), "expired");
    EXPECT_EQ(logMessages(), (Lines{"status: connected",
                                    "status: " + std::to_string(gone) + ", stoppen met volgen",
                                    "status: expired"}));
  }
}

// The close-up runs before the record shows the end: a page that stops asking
// at the final state has already seen what the close-up recorded.
TEST_F(FollowTest, WhenDoneRunsOnceAtTheEndBeforeTheRecordShowsIt) {
  struct Case {
    std::vector<Step> steps;
    std::string final;
  };
  for (const Case& c :
       {Case{{{200, R"({"status":"completed"})"}}, "completed"},
        Case{{{200, R"({"status":"revoked"})"}}, "revoked"},
        Case{{{200, R"({"status":"connected"})"}, {200, R"({"status":"expired"})"}}, "expired"},
        Case{{{404}}, "expired"}, Case{{{410}}, "expired"}}) {
    SCOPED_TRACE(c.final);
    state().setPaired("ready");
    script(c.steps);
    std::vector<std::string> seen;
    // The callback notes the record at the moment it runs, which must still be the state before
    // the end, such as "ready" or "connected".
    followPairingStatus("ABCDEFGH", [&] { seen.push_back(remote()); });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_NE(seen.at(0), c.final);
    EXPECT_EQ(remote(), c.final);
  }
}

TEST_F(FollowTest, WhenDoneDoesNotRunWhenTheTwoHoursEndFirst) {
  // Queues an answer as each request comes in, so the script never runs dry and the deadline alone
  // ends the polling. It replaces the fixture's hook, so remoteAtPoll stays empty here.
  fakeHttp.onRequest = [this](const testing::FakeRequest&) {
    fakeHttp.answer(200, R"({"status":"connected"})");
  };
  bool ran = false;
  followPairingStatus("ABCDEFGH", [&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(FollowTest, WaitsBetweenPolls) {
  // 429 waits a minute and polls at once; anything else unexpected waits 5 s, silently.
  script({{429}, {500}, {409}, {422}, {lost}, {429}, {200, R"({"status":"completed"})"}});
  followPairingStatus("ABCDEFGH");
  // Seven answers give six waits: 60 after each 429 with no further 5, 5 after each other failure,
  // and none after the final state.
  EXPECT_EQ(sleptSeconds(), (std::vector<long long>{60, 5, 5, 5, 5, 60}));
  EXPECT_EQ(logMessages(), (Lines{"status: completed", "status: completed, stoppen met volgen"}));
}

TEST_F(FollowTest, EndsSilentlyAfterTwoHoursKeepingTheLastState) {
  fakeHttp.onRequest = [this](const testing::FakeRequest&) {
    fakeHttp.answer(200, R"({"status":"connected"})");
  };
  auto start = fakeClock.now();
  followPairingStatus("ABCDEFGH");
  // Polls at 0, 5, ..., 7195 s: the deadline is looked at before each poll.
  EXPECT_EQ(fakeHttp.requests().size(), 1440u);
  // 1440 waits of 5 seconds make 7200; the last one ends right on the deadline and no poll follows
  // it.
  EXPECT_EQ(fakeClock.now() - start, 2h);
  EXPECT_EQ(remote(), "connected");
  // 1440 equal answers leave one line, because a status is logged when it changes and not at each
  // poll.
  EXPECT_EQ(logMessages(), (Lines{"status: connected"}));
}

}  // namespace
}  // namespace zq
