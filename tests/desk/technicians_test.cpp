// The technicians' side with a fake clock: accounts and logins, sessions,
// CSRF tokens, the queue's record of who did what, and the sweeper.
#include <gtest/gtest.h>

#include "accounts.h"
#include "audit.h"
#include "desk_fixture.h"
#include "migrations.h"
#include "queue.h"

namespace zq::desk::testing {
namespace {

// Checks accounts, sessions, the request queue, the sweeper, migration and the audit export by
// calling them and then reading the store back. Most tests share one fixture, in which Requests
// and Accounts work on the same store, clock and feed, so a change announced by either lands in
// one counter. Time moves only when a test advances the clock, which lets limits be hit to the
// second. The migration test builds its own old database file, and the export tests at the end
// need no store at all.
class CountingFeed final : public ChangeFeed {
 public:
  void announce() override { ++count; }
  void listen(std::function<void()>) override {}
  int count = 0;
};

constexpr const char* goodPassword = "paard-batterij-niet";

class TechniciansTest : public DeskTest {
 protected:
  // The base fixture goes first because the store is used right after it. Its requests object is
  // replaced by one that reports to feed. The asserts are fatal, so gtest skips the test body when
  // anna or bram could not be made.
  void SetUp() override {
    DeskTest::SetUp();
    requests = std::make_unique<Requests>(*store, clock, random, expiry, &feed);
    accounts = std::make_unique<Accounts>(*store, clock, rules, PasswordCost::least(), &feed);
    ASSERT_EQ(accounts->create("anna", "Anna de Vries", "technician", goodPassword, admin).verdict,
              AccountVerdict::Ok);
    ASSERT_EQ(accounts->create("bram", "Bram", "admin", goodPassword, admin).verdict, AccountVerdict::Ok);
  }
  // accounts was built on the base fixture's store, so it goes before the base takes its own
  // things down.
  void TearDown() override {
    accounts.reset();
    DeskTest::TearDown();
  }
  // Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. A
  // failed login is therefore reported while the test runs on with whatever token came back.
  std::string loginAs(const std::string& name, const std::string& address = "192.0.2.1") {
    LoginReply r = accounts->login(name, goodPassword, address);
    EXPECT_EQ(r.verdict, LoginVerdict::Ok) << name;
    return r.token;
  }
  // Asking counts as use: a session looked up here starts its idle time afresh. A test that wants
  // a session to go idle must not call this on it in between.
  bool valid(const std::string& token) {
    auto s = accounts->session(token);
    EXPECT_TRUE(s.ok()) << s.error;
    return s.value.has_value();
  }
  // Builds the actor straight from the stored account, without a login or a session. The name must
  // exist, since the result is used unchecked.
  Actor as(const std::string& name) {
    auto a = store->findAccount(name);
    return {a.value->id, name, "192.0.2.1"};
  }
  // Gives "actor:action" strings in the order the store returns them, so one comparison covers
  // who, what and the sequence. The code must belong to a stored request.
  std::vector<std::string> actionsOf(const std::string& code) {
    auto r = store->findRequest(code);
    std::vector<std::string> out;
    for (const AuditEntry& e : store->auditOf(r.value->id).value) out.push_back(e.actor + ":" + e.action);
    return out;
  }

  // Idle limit of 30 minutes, maximum age of 8 hours, and 5 failed logins before further ones are
  // refused. The times and loop counts in the tests below are worked out from these three.
  SessionRules rules{30 * 60, 8 * 3600, 5};
  // Id 0 belongs to no stored account: this actor is already needed to make the first one.
  Actor admin{0, "opdrachtregel", ""};
  CountingFeed feed;
  std::unique_ptr<Accounts> accounts;
};

TEST_F(TechniciansTest, AccountsAreCheckedWhenMade) {
  struct Case {
    const char* name;
    const char* display;
    const char* role;
    const char* password;
    AccountVerdict verdict;
    const char* field;
  };
  // The rows run in order against one store, in which SetUp has already put anna. Each refused row
  // has one thing wrong, so the field named in the reply is unambiguous. The password limit lies
  // at twelve: "elf-tekens!" has eleven characters and fails, while twelve times ë passes and
  // eleven times ë fails although it takes 22 bytes.
  const Case cases[] = {
      {"carla", "Carla", "technician", goodPassword, AccountVerdict::Ok, ""},
      {"anna", "Anna twee", "technician", goodPassword, AccountVerdict::Taken, "name"},
      {"Dirk", "Dirk", "technician", goodPassword, AccountVerdict::Invalid, "name"},
      {"dirk jan", "Dirk", "technician", goodPassword, AccountVerdict::Invalid, "name"},
      {"dirk", "", "technician", goodPassword, AccountVerdict::Invalid, "displayName"},
      {"dirk", "Dirk\n", "technician", goodPassword, AccountVerdict::Invalid, "displayName"},
      {"dirk", "Dirk", "root", goodPassword, AccountVerdict::Invalid, "role"},
      {"dirk", "Dirk", "admin", "elf-tekens!", AccountVerdict::Invalid, "password"},
      // Counted in characters, not bytes.
      {"eva", "Eva", "admin", "ëëëëëëëëëëëë", AccountVerdict::Ok, ""},
      {"fien", "Fien", "admin", "ëëëëëëëëëëë", AccountVerdict::Invalid, "password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountReply r = accounts->create(c.name, c.display, c.role, c.password, admin);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.field, c.field);
  }
  auto stored = store->findAccount("carla");
  ASSERT_TRUE(stored.value);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(stored.value->passwordHash.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(stored.value->passwordHash.find(goodPassword), std::string::npos);
}

TEST_F(TechniciansTest, ALoginOpensASessionKeptOnlyAsTheTokensHash) {
  LoginReply r = accounts->login("anna", goodPassword, "192.0.2.1");
  ASSERT_EQ(r.verdict, LoginVerdict::Ok);
  // 256 bits at 6 bits a character need 42.7, so 43 characters without padding.
  EXPECT_EQ(r.token.size(), 43u);  // 32 bytes, base64url
  EXPECT_EQ(r.who.account.name, "anna");
  auto stored = store->findSession(hashToken(r.token));
  ASSERT_TRUE(stored.value);
  EXPECT_NE(stored.value->tokenHash, r.token);
  // The raw token finds no row. Sessions are looked up by hash, so code that goes to the store
  // directly must hash the token first.
  EXPECT_FALSE(store->findSession(r.token).value);
  auto s = accounts->session(r.token);
  ASSERT_TRUE(s.value);
  // The CSRF token handed out at login is the one later lookups give, so a page made earlier in
  // the session keeps a valid one.
  EXPECT_EQ(s.value->csrf, r.who.csrf);
  EXPECT_NE(s.value->csrf, r.token);
}

// The caller sees the same verdict and an empty token in each case; only the audit line tells them
// apart.
TEST_F(TechniciansTest, WrongPasswordUnknownNameAndDisabledAccountAllFailAlike) {
  ASSERT_EQ(accounts->setActive("bram", false, admin).verdict, AccountVerdict::Ok);
  struct Case {
    const char* name;
    const char* password;
    // The name as logged. A name without an account becomes "onbekend", because people do type
    // their password in the name field and it must not end up in the record.
    const char* recordedAs;
  };
  // Five rows is the most that fits: they share one address, and after five failures the next
  // attempt from it would be Limited instead of Failed.
  const Case cases[] = {
      {"anna", "verkeerd-wachtwoord", "anna"},
      {"niemand", goodPassword, "onbekend"},
      {"bram", goodPassword, "bram"},
      {"anna", "", "anna"},
      {"een wachtwoord in het naamveld", goodPassword, "onbekend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginReply r = accounts->login(c.name, c.password, "198.51.100.1");
    EXPECT_EQ(r.verdict, LoginVerdict::Failed);
    EXPECT_TRUE(r.token.empty());
    // The clock stands still here, so the new line bears the current second; the end is set one
    // second later to take it in.
    auto lines = store->auditBetween(0, clock.nowSeconds() + 1).value;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().action, "login_failed");
    EXPECT_EQ(lines.back().actor, c.recordedAs);
  }
}

TEST_F(TechniciansTest, FailedLoginsAreLimitedPerAddressAndPerName) {
  // Per name: five failures from five addresses stop the sixth, even with the right password.
  for (int i = 0; i < 5; ++i) {
    // Addresses .0 to .4 fail once each, so no address comes near its own limit and only the
    // name's count can reach five.
    EXPECT_EQ(accounts->login("anna", "fout-fout-fout", "203.0.113." + std::to_string(i)).verdict,
              LoginVerdict::Failed);
  }
  // A fresh address and the right password: nothing but the name's failures can refuse this one.
  LoginReply limited = accounts->login("anna", goodPassword, "203.0.113.99");
  EXPECT_EQ(limited.verdict, LoginVerdict::Limited);
  EXPECT_GT(limited.retryAfter, 0);
  // Per address: another name from an address that failed five times.
  for (int i = 0; i < 5; ++i) accounts->login("x" + std::to_string(i), "fout-fout-fout", "198.51.100.9");
  // The five failures used the names x0 to x4 once each, and bram has none, so the refusal comes
  // from the address alone.
  EXPECT_EQ(accounts->login("bram", goodPassword, "198.51.100.9").verdict, LoginVerdict::Limited);
  // Good logins do not count, and a quarter of an hour later all is allowed again.
  for (int i = 0; i < 8; ++i) loginAs("bram", "192.0.2.50");
  // Exactly 900 seconds after the failures, which all happened at the same clock time. A failure
  // of that age no longer counts.
  clock.advanceSeconds(15 * 60);
  EXPECT_EQ(accounts->login("anna", goodPassword, "203.0.113.99").verdict, LoginVerdict::Ok);
  EXPECT_EQ(accounts->login("bram", goodPassword, "198.51.100.9").verdict, LoginVerdict::Ok);
}

TEST_F(TechniciansTest, SessionsEndWhenIdleAndAfterTheirMaximumEvenWhenUsed) {
  const std::string idle = loginAs("anna");
  const std::string busy = loginAs("anna");
  clock.advanceSeconds(20 * 60);
  // This lookup is what keeps the busy session going; the idle one is left alone on purpose.
  EXPECT_TRUE(valid(busy));
  clock.advanceSeconds(20 * 60);  // 40 minutes: the idle one is over its 30
  EXPECT_FALSE(valid(idle));
  EXPECT_FALSE(store->findSession(hashToken(idle)).value) << "an expired session is removed";
  // Lookups run from minute 40 to minute 470, ten minutes apart and well inside the idle limit.
  // The last advance brings the clock to minute 480, exactly the maximum of 8 hours, and a session
  // of that age is already over.
  for (int minutes = 40; minutes < 8 * 60; minutes += 10) {
    EXPECT_TRUE(valid(busy)) << minutes;
    clock.advanceSeconds(10 * 60);
  }
  // Used ten minutes ago, so not idle: but eight hours since the login.
  EXPECT_FALSE(valid(busy));
}

TEST_F(TechniciansTest, LogoutEndsThatSessionOnlyAndDisablingEndsAll) {
  const std::string first = loginAs("anna");
  const std::string second = loginAs("anna", "192.0.2.2");
  auto who = accounts->session(first);
  ASSERT_TRUE(who.value);
  // Taken after the logins, so that anything they announce is not mistaken for the logout's
  // announcement.
  const int before = feed.count;
  ASSERT_TRUE(accounts->logout(*who.value, "192.0.2.1").ok());
  EXPECT_FALSE(valid(first));
  EXPECT_TRUE(valid(second));
  EXPECT_GT(feed.count, before) << "open streams hear of it";
  const std::string third = loginAs("anna");
  // A new password ends each of anna's open sessions: the second, from another address, as well as
  // the third.
  ASSERT_EQ(accounts->setPassword("anna", "een-nieuw-wachtwoord", admin).verdict, AccountVerdict::Ok);
  EXPECT_FALSE(valid(second));
  EXPECT_FALSE(valid(third));
  EXPECT_EQ(accounts->login("anna", goodPassword, "192.0.2.1").verdict, LoginVerdict::Failed);
  EXPECT_EQ(accounts->login("anna", "een-nieuw-wachtwoord", "192.0.2.1").verdict, LoginVerdict::Ok);
  const std::string bram = loginAs("bram");
  ASSERT_EQ(accounts->setActive("bram", false, admin).verdict, AccountVerdict::Ok);
  EXPECT_FALSE(valid(bram));
  EXPECT_FALSE(accounts->alive(bram));
}

// Both sessions are anna's, so a match across them would show that the token hangs on the account
// and not on the session. The session token itself and a copy one character short are refused too.
TEST_F(TechniciansTest, TheCSRFTokenBelongsToItsSessionAlone) {
  const std::string a = loginAs("anna"), b = loginAs("anna");
  EXPECT_TRUE(Accounts::csrfMatches(a, csrfFor(a)));
  EXPECT_FALSE(Accounts::csrfMatches(b, csrfFor(a)));
  EXPECT_FALSE(Accounts::csrfMatches(a, ""));
  EXPECT_FALSE(Accounts::csrfMatches(a, a));
  EXPECT_FALSE(Accounts::csrfMatches(a, csrfFor(a).substr(1)));
}

TEST_F(TechniciansTest, EveryStepOfARequestIsRecordedAndAnnounced) {
  const Actor anna = as("anna"), bram = as("bram");
  // Making the accounts in SetUp may have announced already, so only the difference is compared.
  int announced = feed.count;
  auto opened = requests->open("Jansen", {}, {}, anna, "printer doet raar");
  ASSERT_TRUE(opened.ok());
  const std::string code = opened.value.code;
  EXPECT_EQ(store->findRequest(code).value->note, "printer doet raar");
  EXPECT_EQ(requests->registerID(code, "windows", "123456789", "203.0.113.5").verdict, Verdict::Ok);
  EXPECT_EQ(requests->registerID(code, "windows", "123456789").verdict, Verdict::Ok);  // again: no news
  EXPECT_EQ(requests->registerID(code, "windows", "987654321").verdict, Verdict::Ok);
  EXPECT_EQ(requests->saveChecks(code, {{"result", "ok"}}).verdict, Verdict::Ok);
  EXPECT_EQ(requests->take(code, anna).verdict, Verdict::Ok);
  // Taking a request that someone else has is allowed and moves it to the new taker. The audit
  // line keeps the previous one as "van anna".
  EXPECT_EQ(requests->take(code, bram).verdict, Verdict::Ok);
  EXPECT_EQ(requests->move(code, "connected", bram).verdict, Verdict::Ok);
  EXPECT_EQ(requests->move(code, "completed", bram).verdict, Verdict::Ok);
  // A completed request accepts no further move, and the refused attempt leaves no audit line.
  EXPECT_EQ(requests->move(code, "revoked", bram).verdict, Verdict::Closed);
  EXPECT_EQ(actionsOf(code), (std::vector<std::string>{"anna:request_new", "assistent:registered",
                                                        "assistent:id_changed", "assistent:checks", "anna:take",
                                                        "bram:take", "bram:connected", "bram:completed"}));
  // One more than the eight audit lines, so the number of announcements cannot be derived from the
  // record. Adding a step above means counting both again.
  EXPECT_EQ(feed.count - announced, 9);
  auto lines = store->auditOf(store->findRequest(code).value->id).value;
  EXPECT_EQ(lines[1].address, "203.0.113.5");
  EXPECT_EQ(lines[5].detail, "van anna");
  EXPECT_EQ(store->findRequest(code).value->takenBy, bram.accountID);
}

TEST_F(TechniciansTest, TheQueueShowsOpenRequestsWithFindingsTakerAndLink) {
  const Actor anna = as("anna");
  auto first = requests->open("Jansen", {}, {}, anna);
  // Only the first request is older than this, which gives it 90 seconds of waiting and the first
  // place in the queue.
  clock.advanceSeconds(90);
  auto second = requests->open("Pietersen", {}, {}, anna);
  auto closed = requests->open("Klaas", {}, {}, anna);
  requests->move(closed.value.code, "revoked", anna);
  requests->registerID(first.value.code, "windows", "123456789");
  requests->saveChecks(first.value.code, {{"result", "wrong_key"}, {"tcp_21117", "timeout"}});
  requests->take(first.value.code, anna);
  // The third argument becomes the scheme of the connect links.
  Queue queue(*store, clock, "zqdesk+rd");
  auto open = queue.open();
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open.value.size(), 2u);
  const QueueItem& a = open.value[0];
  EXPECT_EQ(a.request.code, first.value.code);
  EXPECT_EQ(a.waitingSeconds, 90);
  EXPECT_EQ(a.connectURL, "zqdesk+rd://connection/new/123456789");
  ASSERT_TRUE(a.taker);
  EXPECT_EQ(a.taker->displayName, "Anna de Vries");
  ASSERT_EQ(a.checks.size(), 2u);
  EXPECT_EQ(a.checks[0].text, "Server heeft een andere sleutel");
  EXPECT_EQ(a.checks[1].text, "Poort 21117 (TCP): geen antwoord op tijd");
  // No ID has been registered for the second request, so there is nothing to link to and the URL
  // stays empty.
  EXPECT_TRUE(open.value[1].connectURL.empty());
  EXPECT_FALSE(open.value[1].taker);
}

TEST_F(TechniciansTest, TheSweeperExpiresOverdueRequestsAndPrunesTheOldRecord) {
  const Actor anna = as("anna");
  const std::string old = requests->open("Oud", {}, {}, anna).value.code;
  // Two halves must add up to the whole, so expiry has to be an even number of seconds; with an
  // odd one the old request would still be a second short at the sweep.
  clock.advanceSeconds(expiry / 2);
  const std::string young = requests->open("Jong", {}, {}, anna).value.code;
  const std::string taken = requests->open("Bezig", {}, {}, anna).value.code;
  requests->move(taken, "connected", anna);
  clock.advanceSeconds(expiry / 2);
  const int before = feed.count;
  // A cut of 0 prunes nothing, so this call shows the expiring alone. The value returned is the
  // number of requests expired.
  auto swept = requests->sweep(0);
  ASSERT_TRUE(swept.ok()) << swept.error;
  EXPECT_EQ(swept.value, 1);
  EXPECT_EQ(feed.count - before, 1);
  EXPECT_EQ(store->findRequest(old).value->state, "expired");
  EXPECT_EQ(actionsOf(old).back(), "systeem:expired");
  EXPECT_EQ(store->findRequest(young).value->state, "ready");
  EXPECT_EQ(store->findRequest(taken).value->state, "connected");
  // The record keeps what is younger than the cut only.
  const std::int64_t cut = clock.nowSeconds() - expiry / 4;
  ASSERT_TRUE(requests->sweep(cut).ok());
  for (const AuditEntry& e : store->auditBetween(0, clock.nowSeconds() + 1).value) EXPECT_GE(e.at, cut);
  // The request outlives its pruned history: anna's opening line is gone, but the code still finds
  // the request.
  EXPECT_EQ(actionsOf(old), (std::vector<std::string>{"systeem:expired"}));
}

// A site that ran before accounts existed keeps its requests and codes.
TEST_F(DeskTest, AVersionOneDatabaseKeepsItsRequestsWhenMigrated) {
  store.reset();
  requests.reset();
  const std::string path = dir + "/old.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Version 1 is the first migration alone plus a version row, written by hand through sqlite3 so
  // that the store's own code has no part in making the old file.
  const std::string v1 = "CREATE TABLE schema_version (version INTEGER NOT NULL);" +
                         std::string(sqliteMigrations[0]) +
                         "INSERT INTO schema_version VALUES (1);"
                         "INSERT INTO requests (code, customer, state, rustdesk_id, platform, created_at, changed_at, "
                         "expires_at) VALUES ('ABCDEFGH', 'Jansen', 'ready', '123456789', 'windows', 1, 2, 0);";
  ASSERT_EQ(sqlite3_exec(db, v1.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto opened = SqliteStore::open(path);
  ASSERT_TRUE(opened.ok()) << opened.error;
  auto migrated = opened.value->migrate();
  ASSERT_TRUE(migrated.ok()) << migrated.error;
  // The result is the schema version reached, not the number of steps run, which is one fewer
  // here. Taking it from the list means a new migration needs no change in this test.
  EXPECT_EQ(migrated.value, int(std::size(sqliteMigrations)));
  auto found = opened.value->findRequest("ABCDEFGH");
  ASSERT_TRUE(found.ok() && found.value);
  EXPECT_EQ(found.value->customer, "Jansen");
  EXPECT_EQ(found.value->rustdeskID, "123456789");
  // Columns the old row never had read as an empty note and taker 0, which stands for nobody.
  EXPECT_EQ(found.value->note, "");
  EXPECT_EQ(found.value->takenBy, 0);
  // The old row has expires_at 0 and still counts as open, so 0 does not mean long overdue.
  EXPECT_EQ(opened.value->openRequests(clock.nowSeconds()).value.size(), 1u);
}

TEST(AuditExport, CellsASpreadsheetWouldRunAreDefused) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each cell is quoted and inner quotes are doubled. An apostrophe goes in front when the first
  // character is =, +, -, @ or a tab; "a=b" stays as it is because only the first character
  // matters.
  const Case cases[] = {
      {"Jansen", "\"Jansen\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+31 6 1234", "\"'+31 6 1234\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tcmd", "\"'\tcmd\""},
      {"a=b", "\"a=b\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(csvCell(c.in), c.out) << c.in;
  AuditEntry e{1, 1'800'000'000, 2, "anna", "take", 3, "ABCDEFGH", "192.0.2.1", "=1+1"};
  // Times are written in UTC, actions by their Dutch label, and rows end in CRLF. The header row
  // is not quoted.
  EXPECT_EQ(auditCSV({e}),
            "tijd,wie,actie,code,adres,details\r\n"
            "\"2027-01-15 08:00:00\",\"anna\",\"Verzoek opgepakt\",\"ABCDEFGH\",\"192.0.2.1\",\"'=1+1\"\r\n");
}

TEST(AuditExport, DaysAreReadStrictly) {
  EXPECT_EQ(parseDay("1970-01-01"), 0);
  // 1'800'000'000 is 08:00 UTC on that day, so taking off eight hours gives its midnight.
  EXPECT_EQ(parseDay("2027-01-15"), 1'800'000'000 - 8 * 3600);
  EXPECT_EQ(parseDay("2024-02-29"), 19782 * 86400);
  // Covers a leap day in a common year, a thirteenth month, a missing zero, missing dashes,
  // trailing text and nothing at all. The last is a real date, but lies before day 0.
  for (const char* bad : {"2023-02-29", "2026-13-01", "2026-1-01", "20260101", "2026-01-01x", "", "1969-12-31"}) {
    EXPECT_FALSE(parseDay(bad)) << bad;
  }
}

}  // namespace
}  // namespace zq::desk::testing
