/*
 * Tests the rules for a support request on a real SQLite file: how it gets its code, which states
 * it moves through, when it expires and what is stored with it. Each case opens a request through
 * the fixture, acts on it by code, and compares the verdict and state in the reply with what
 * status, current or the store itself then says. Time passes only where a case moves the clock.
 */
#include <gtest/gtest.h>

#include <set>

#include "desk_fixture.h"

namespace zq::desk::testing {
namespace {

TEST_F(DeskTest, NewRequestsGetDistinctWellFormedCodesAndStartReady) {
  std::set<std::string> codes;
  for (int i = 0; i < 50; ++i) {
    const std::string code = openOne();
    EXPECT_TRUE(isPairingCode(code)) << code;
    codes.insert(code);
    EXPECT_EQ(requests->status(code).state, "ready");
  }
  EXPECT_EQ(codes.size(), 50u);
}

TEST_F(DeskTest, ACodeOfAnOpenRequestIsNeverHandedOutTwice) {
  random.willMake("AAAAAAAA");
  ASSERT_EQ(openOne(), "AAAAAAAA");
  // The picks queue up, 16 in all. The next open draws AAAAAAAA first, finds that it names an open
  // request, and draws again to get BBBBBBBB.
  random.willMake("AAAAAAAA");
  random.willMake("BBBBBBBB");
  EXPECT_EQ(openOne(), "BBBBBBBB");
  // Once the first is closed, its code may come again; lookups find the new one.
  ASSERT_EQ(requests->move("AAAAAAAA", "completed").verdict, Verdict::Ok);
  random.willMake("AAAAAAAA");
  // The other customer name is what tells the new request from the closed one, as both carry the
  // same code.
  ASSERT_EQ(openOne("Pietersen"), "AAAAAAAA");
  auto now = requests->current("AAAAAAAA");
  ASSERT_TRUE(now.ok() && now.value);
  EXPECT_EQ(now.value->customer, "Pietersen");
  EXPECT_EQ(now.value->state, "ready");
}

// Registration, by the state the request is in.
TEST_F(DeskTest, RegistrationAnswersByTheRequestsState) {
  struct Case {
    const char* name;
    const char* moveTo;  // nullptr: leave ready; "expire": let the time run out
    const char* id;
    Verdict verdict;
    const char* state;
  };
  // An ID is 6 to 10 digits with nothing between them: 6 and 9 pass, 5 and 11 do not. The state is
  // looked at before the ID, so in the last row "x" gives Closed and not BadID.
  const Case cases[] = {
      {"ready takes the ID", nullptr, "123456789", Verdict::Ok, "ready"},
      {"six digits", nullptr, "123456", Verdict::Ok, "ready"},
      {"connected takes a new ID", "connected", "987654321", Verdict::Ok, "connected"},
      {"completed is closed", "completed", "123456789", Verdict::Closed, "completed"},
      {"revoked is gone", "revoked", "123456789", Verdict::Gone, "revoked"},
      {"expired is gone", "expire", "123456789", Verdict::Gone, "expired"},
      {"five digits", nullptr, "12345", Verdict::BadID, "ready"},
      {"eleven digits", nullptr, "12345678901", Verdict::BadID, "ready"},
      {"letters", nullptr, "12345678a", Verdict::BadID, "ready"},
      {"blank inside", nullptr, "123 456 789", Verdict::BadID, "ready"},
      {"a closed request ignores a bad ID", "completed", "x", Verdict::Closed, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = openOne();
    if (c.moveTo && std::string_view(c.moveTo) == "expire") {
      // The clock is not put back afterwards. Later rows are unaffected, because each opens a
      // request of its own that starts at the new time.
      clock.advanceSeconds(expiry);
    } else if (c.moveTo) {
      ASSERT_EQ(requests->move(code, c.moveTo).verdict, Verdict::Ok);
    }
    Reply r = requests->registerID(code, "windows", c.id);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.state, c.state);
    auto stored = requests->current(code);
    ASSERT_TRUE(stored.ok() && stored.value);
    // A refused registration must leave nothing behind: the stored ID is still empty, whether the
    // ID was bad or the request was no longer open.
    EXPECT_EQ(stored.value->rustdeskID, c.verdict == Verdict::Ok ? c.id : "");
  }
}

TEST_F(DeskTest, UnknownAndMalformedCodesAreUnknown) {
  openOne();
  // Only the first is well formed. The others are empty, in lower case, one character short, one
  // too long, or hold a character outside the alphabet (1, quote, dash, semicolon). All get the
  // same verdict, so the answer does not tell a malformed code from an unused one.
  for (const char* code : {"ZZZZZZZZ", "", "abcdefgh", "ABCDEFG", "ABCDEFGHJ", "ABCDEFG1", "ABCD'--;"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(requests->registerID(code, "windows", "123456789").verdict, Verdict::Unknown);
    EXPECT_EQ(requests->status(code).verdict, Verdict::Unknown);
    EXPECT_EQ(requests->saveChecks(code, {}).verdict, Verdict::Unknown);
    EXPECT_EQ(requests->move(code, "connected").verdict, Verdict::Unknown);
  }
}

TEST_F(DeskTest, AnUnclaimedRequestExpiresAfterTheSetTime) {
  const std::string code = openOne();
  // With an expiry of 3600 s the request is still ready at 3599 s and expired at 3600 s: the end
  // itself no longer counts as open.
  clock.advanceSeconds(expiry - 1);
  EXPECT_EQ(requests->status(code).state, "ready");
  clock.advanceSeconds(1);
  EXPECT_EQ(requests->status(code).state, "expired");
  // Stored, not only computed: a fresh process sees it so too.
  reopen();
  // Asks the store directly, because Requests could work out the expiry again from the clock and
  // hide that it was never written.
  auto stored = store->findRequest(code);
  ASSERT_TRUE(stored.ok() && stored.value);
  EXPECT_EQ(stored.value->state, "expired");
  EXPECT_EQ(requests->move(code, "connected").verdict, Verdict::Gone);
}

TEST_F(DeskTest, ARegistrationGivesTheHelpDeskTheFullTimeAgain) {
  const std::string code = openOne();
  // The registration comes at 3590 s and moves the end to 3590 + 3600 = 7190 s. The request is
  // therefore ready at 7189 s, long past its first end of 3600 s, and expired at 7190 s.
  clock.advanceSeconds(expiry - 10);
  ASSERT_EQ(requests->registerID(code, "windows", "123456789").verdict, Verdict::Ok);
  clock.advanceSeconds(expiry - 1);
  EXPECT_EQ(requests->status(code).state, "ready");
  clock.advanceSeconds(1);
  EXPECT_EQ(requests->status(code).state, "expired");
}

TEST_F(DeskTest, AConnectedRequestDoesNotExpireByTime) {
  const std::string code = openOne();
  ASSERT_EQ(requests->move(code, "connected").verdict, Verdict::Ok);
  // Ten full periods, so a connection that merely renewed the time once would still fail here.
  clock.advanceSeconds(10 * expiry);
  EXPECT_EQ(requests->status(code).state, "connected");
}

TEST_F(DeskTest, MovesFollowTheStates) {
  struct Case {
    // Moves made first, each of which has to succeed; only the move to the state in "to" is under
    // test.
    std::vector<const char*> before;
    const char* to;
    Verdict verdict;
    const char* state;
  };
  // Closed is also the answer to a move that is not allowed while the request is still open, such
  // as connected to ready, and then the state stays as it was. Gone is kept for a revoked request.
  // The last row shows that nobody can ask for "expired": only the clock brings it about.
  const Case cases[] = {
      {{}, "connected", Verdict::Ok, "connected"},
      {{}, "completed", Verdict::Ok, "completed"},
      {{}, "revoked", Verdict::Ok, "revoked"},
      {{"connected"}, "completed", Verdict::Ok, "completed"},
      {{"connected"}, "revoked", Verdict::Ok, "revoked"},
      {{"connected"}, "connected", Verdict::Closed, "connected"},
      {{"connected"}, "ready", Verdict::Closed, "connected"},
      {{"completed"}, "revoked", Verdict::Closed, "completed"},
      {{"revoked"}, "completed", Verdict::Gone, "revoked"},
      {{}, "expired", Verdict::Closed, "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string code = openOne();
    for (const char* step : c.before) ASSERT_EQ(requests->move(code, step).verdict, Verdict::Ok);
    Reply r = requests->move(code, c.to);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.state, c.state);
    // Reads the state back, so that a refused move which still wrote something would be caught.
    EXPECT_EQ(requests->status(code).state, c.state);
  }
}

TEST_F(DeskTest, ChecksAreKeptWithAnOpenRequestAndReplacedByTheNextOnes) {
  const std::string code = openOne();
  ASSERT_EQ(requests->saveChecks(code, {{"port_21116", "key_mismatch"}, {"name_resolves", "true"}}).verdict,
            Verdict::Ok);
  // The second save names one check of the two. If saving merged by name, name_resolves would
  // survive and the size below would be 2.
  ASSERT_EQ(requests->saveChecks(code, {{"port_21116", "ok"}}).verdict, Verdict::Ok);
  auto r = requests->current(code);
  // Checks belong to the request's number, not its code, since a code can come back for a later
  // request.
  auto items = store->checksOf(r.value->id);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items.value.size(), 1u);
  EXPECT_EQ(items.value[0].name, "port_21116");
  EXPECT_EQ(items.value[0].value, "ok");
  ASSERT_EQ(requests->move(code, "completed").verdict, Verdict::Ok);
  EXPECT_EQ(requests->saveChecks(code, {{"port_21116", "ok"}}).verdict, Verdict::Closed);
}

TEST_F(DeskTest, MigrationsRunOnceAndRefuseANewerDatabase) {
  const std::string code = openOne();
  reopen();  // migrates again: nothing to do, nothing lost
  EXPECT_EQ(requests->status(code).state, "ready");
  auto version = store->migrate();
  ASSERT_TRUE(version.ok());
  // A separate connection plays the part of a newer program: the row with 99 puts the stored
  // version above what this one knows. migrate must then refuse instead of working on tables it
  // does not understand.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/desk.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto refused = store->migrate();
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error.find("newer"), std::string::npos) << refused.error;
}

}  // namespace
}  // namespace zq::desk::testing
