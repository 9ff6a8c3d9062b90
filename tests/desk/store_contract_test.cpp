// The store's contract, the same cases on SQLite and on PostgreSQL. The
// PostgreSQL cases need ZQ_TEST_POSTGRES (a libpq URI of a database the
// test may wipe; layer 38 starts a server of its own for it) and are skipped
// without it. A SQLite method that is not there yet skips its case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desk_fixture.h"
#include "pg_changes.h"
#include "pg_store.h"
#include "rate_limit.h"
#include "sqlite_store.h"

namespace zq::desk::testing {
namespace {

// A variable that is unset and one that is empty both give an empty string, and the SetUp methods
// take that as no server.
std::string postgresURI() {
  const char* uri = std::getenv("ZQ_TEST_POSTGRES");
  return uri ? uri : "";
}

// Every case on an empty database.
void wipePostgres(const std::string& uri) {
  auto c = PgConnection::open(uri);
  ASSERT_TRUE(c.ok()) << c.error;
  // Takes every table in the schema at once, so this needs no change when a migration adds one.
  PgResult done = c.value->exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
  ASSERT_EQ(outcomeOf(done), PgOutcome::Ok) << errorOf(done, *c.value);
}

// The parameter names the database, and each case gets a freshly made, migrated store through the
// Store interface. A case should use only that interface, so that it holds for both databases.
class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      // Skipping in SetUp also skips the body of the case, but TearDown still runs, with no store
      // and an empty dir.
      if (postgresURI().empty()) GTEST_SKIP() << "ZQ_TEST_POSTGRES not set";
      wipePostgres(postgresURI());
    } else {
      char pattern[] = "/tmp/zq-store-test-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir = pattern;
    }
    store = openStore();
    ASSERT_TRUE(store);
    auto migrated = store->migrate();
    ASSERT_TRUE(migrated.ok()) << migrated.error;
  }
  void TearDown() override {
    // The store is closed before its file is deleted.
    store.reset();
    // Empty for PostgreSQL and for a skipped case, where there is no folder to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Another handle on the same database: another instance.
  std::unique_ptr<Store> openStore() {
    if (GetParam() == "postgres") {
      auto opened = PgStore::open(postgresURI(), 4);
      EXPECT_TRUE(opened.ok()) << opened.error;
      // Moves the concrete store out as a Store pointer, which is all the cases may rely on.
      return std::move(opened.value);
    }
    auto opened = SqliteStore::open(dir + "/desk.sqlite");
    EXPECT_TRUE(opened.ok()) << opened.error;
    return std::move(opened.value);
  }

  // An open request that is not yet stored. The times are small plain numbers, since these cases
  // hand the store its times and need no clock.
  static PairingRequest request(const std::string& code, const std::string& state = "ready") {
    PairingRequest r;
    r.code = code;
    r.customer = "Jansen";
    r.state = state;
    r.createdAt = r.changedAt = 1000;
    r.expiresAt = 4600;
    return r;
  }
  static AuditEntry audit(const std::string& action, std::int64_t at = 1000) {
    AuditEntry e;
    e.at = at;
    e.accountID = 0;
    e.actor = "assistent";
    e.action = action;
    e.code = "ABCDEFGH";
    e.address = "192.0.2.7";
    // The quotes and the semicolon would break the statement, or come back changed, if the text
    // were pasted into the SQL.
    e.detail = "d'tail; \"quoted\"";
    return e;
  }

  std::string dir;
  std::unique_ptr<Store> store;
};

TEST_P(StoreContract, MigratingAgainChangesNothing) {
  auto first = store->migrate();
  // Migrates through a second handle, so the version it returns has to come from the database and
  // not from something the first handle remembers.
  auto again = openStore()->migrate();
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(first.value, again.value);
  EXPECT_GE(again.value, 1);
}

TEST_P(StoreContract, ARequestComesBackAsStoredAndTheNewestCodeWins) {
  PairingRequest r = request("ABCDEFGH");
  // Has to come back letter for letter, as text and not as SQL.
  r.customer = "Jan 'de' Vries; DROP TABLE requests";
  // The result has two levels: ok() says that the database did its work, and value whether the row
  // was added. A code already in use is ok with value false. The null pointer means that no audit
  // entry goes with the change.
  auto inserted = store->insertRequest(r, nullptr);
  ASSERT_TRUE(inserted.ok() && inserted.value) << inserted.error;
  // The insert fills in the id of the object it was given, and later updates need it.
  EXPECT_GT(r.id, 0);
  auto found = store->findRequest("ABCDEFGH");
  ASSERT_TRUE(found.ok() && found.value) << found.error;
  EXPECT_EQ(found.value->id, r.id);
  EXPECT_EQ(found.value->customer, r.customer);
  EXPECT_EQ(found.value->expiresAt, 4600);
  EXPECT_FALSE(store->findRequest("ZZZZZZZZ").value) << "an unknown code names nothing";

  PairingRequest again = request("ABCDEFGH");
  EXPECT_FALSE(store->insertRequest(again, nullptr).value) << "the code names an open request";
  r.state = "completed";
  // The second argument is the state the row must still have in the database, here the one from
  // before the change.
  ASSERT_TRUE(store->updateRequest(r, "ready", nullptr).value);
  ASSERT_TRUE(store->insertRequest(again, nullptr).value) << "a closed request frees its code";
  // Two rows now carry this code, the completed one and the new one, and the lookup has to pick
  // the new one.
  EXPECT_EQ(store->findRequest("ABCDEFGH").value->id, again.id);
}

TEST_P(StoreContract, AnUpdateHappensOnlyFromTheExpectedState) {
  PairingRequest r = request("ABCDEFGH");
  ASSERT_TRUE(store->insertRequest(r, nullptr).value);
  PairingRequest moved = r;
  moved.state = "connected";
  moved.rustdeskID = "123456789";
  moved.platform = "windows";
  moved.changedAt = 2000;
  moved.expiresAt = 0;
  // The caller believes the request is connected while the row says ready, as happens when someone
  // else was first. The answer is false and nothing is written, which the next line checks.
  EXPECT_FALSE(store->updateRequest(moved, "connected", nullptr).value) << "stored state is ready";
  EXPECT_EQ(store->findRequest("ABCDEFGH").value->state, "ready");
  ASSERT_TRUE(store->updateRequest(moved, "ready", nullptr).value);
  // Reads the row back after the update that did match, to see that all the changed fields went
  // along with the state.
  auto found = *store->findRequest("ABCDEFGH").value;
  EXPECT_EQ(found.state, "connected");
  EXPECT_EQ(found.rustdeskID, "123456789");
  EXPECT_EQ(found.platform, "windows");
  EXPECT_EQ(found.changedAt, 2000);
  EXPECT_EQ(found.expiresAt, 0);
}

TEST_P(StoreContract, NoteAndTakerAreKept) {
  PairingRequest r = request("ABCDEFGH");
  r.note = "belt om 10 uur";
  auto inserted = store->insertRequest(r, nullptr);
  ASSERT_TRUE(inserted.ok()) << inserted.error;
  ASSERT_TRUE(inserted.value);
  r.takenBy = 7;
  r.note = "genomen";
  // The state is ready before and after, so an update may also change other fields only. The note
  // replaces the one given at the insert.
  auto updated = store->updateRequest(r, "ready", nullptr);
  ASSERT_TRUE(updated.ok()) << updated.error;
  auto found = *store->findRequest("ABCDEFGH").value;
  EXPECT_EQ(found.note, "genomen");
  EXPECT_EQ(found.takenBy, 7);
}

TEST_P(StoreContract, AuditEntriesComeOnlyWithTheChangeTheyTellOf) {
  PairingRequest r = request("ABCDEFGH");
  AuditEntry opened = audit("request_new");
  auto inserted = store->insertRequest(r, &opened);
  ASSERT_TRUE(inserted.ok()) << inserted.error;
  ASSERT_TRUE(inserted.value);
  PairingRequest twin = request("ABCDEFGH");
  // The code is taken, so neither the request nor its entry may be stored.
  EXPECT_FALSE(store->insertRequest(twin, &opened).value);

  PairingRequest moved = r;
  moved.state = "connected";
  AuditEntry connected = audit("connected", 1001);
  EXPECT_FALSE(store->updateRequest(moved, "connected", &connected).value)
      << "lost the race: no record";
  ASSERT_TRUE(store->updateRequest(moved, "ready", &connected).value);

  auto record = store->auditOf(r.id);
  ASSERT_TRUE(record.ok()) << record.error;
  // Four changes were tried with an entry and two succeeded, so there are two entries, in the
  // order they were made.
  ASSERT_EQ(record.value.size(), 2u);
  EXPECT_EQ(record.value[0].action, "request_new");
  // The entry was made without a request number, as the request had none before the insert; the
  // store has to fill it in.
  EXPECT_EQ(record.value[0].requestID, r.id);
  EXPECT_EQ(record.value[0].detail, opened.detail);
  EXPECT_EQ(record.value[1].action, "connected");
}

TEST_P(StoreContract, TheQueueHoldsOpenUnexpiredRequestsOldestFirst) {
  // The rows go in out of order, so the queue has to be sorted by createdAt and cannot lean on the
  // order of insertion.
  struct Case {
    const char* code;
    const char* state;
    std::int64_t createdAt, expiresAt;
  } cases[] = {
      {"BBBBBBBB", "ready", 1002, 9000}, {"AAAAAAAA", "connected", 1001, 0},
      {"CCCCCCCC", "ready", 1000, 5000},  // expired at 5000
      {"DDDDDDDD", "completed", 999, 0}, {"EEEEEEEE", "revoked", 998, 0},
      {"FFFFFFFF", "ready", 1003, 0},
  };
  for (const auto& c : cases) {
    PairingRequest r = request(c.code, c.state);
    r.createdAt = c.createdAt;
    r.expiresAt = c.expiresAt;
    ASSERT_TRUE(store->insertRequest(r, nullptr).value);
  }
  // At 5000, C drops out because its end is exactly now, although it is the oldest open one. D and
  // E are closed. A and F have an end of 0, which means none, so they stay, and the order is A
  // (1001), B (1002), F (1003).
  auto queue = store->openRequests(5000);
  ASSERT_TRUE(queue.ok()) << queue.error;
  std::vector<std::string> codes;
  for (const auto& r : queue.value) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"AAAAAAAA", "BBBBBBBB", "FFFFFFFF"}));
}

TEST_P(StoreContract, ChecksAreReplacedWhole) {
  PairingRequest r = request("ABCDEFGH");
  ASSERT_TRUE(store->insertRequest(r, nullptr).value);
  ASSERT_TRUE(store->saveChecks(r.id, {{"server", "true"}, {"antivirus", "Defender"}}, 1000).value);
  // The second save leaves out antivirus, so that check has to disappear along with the old value
  // of server.
  ASSERT_TRUE(store->saveChecks(r.id, {{"server", "false"}}, 1001).value);
  auto checks = store->checksOf(r.id);
  ASSERT_TRUE(checks.ok()) << checks.error;
  ASSERT_EQ(checks.value.size(), 1u);
  EXPECT_EQ(checks.value[0].name, "server");
  EXPECT_EQ(checks.value[0].value, "false");
}

TEST_P(StoreContract, AccountsHaveUniqueNames) {
  // The id starts at 0 and is set by insertAccount; the update and the sessions below rely on the
  // number it gets.
  Account a{0, "anna", "Anna de Wit", "admin", "$argon2id$v=19$x", true, 1000};
  auto inserted = store->insertAccount(a);
  ASSERT_TRUE(inserted.ok()) << inserted.error;
  ASSERT_TRUE(inserted.value);
  Account twin = a;
  EXPECT_FALSE(store->insertAccount(twin).value) << "the name is taken";
  Account bert{0, "bert", "Bert", "technician", "$argon2id$v=19$y", true, 1001};
  ASSERT_TRUE(store->insertAccount(bert).value);

  // Everything but the name changes, and the account is then looked up by that name to see that
  // each new value was stored.
  a.displayName = "Anna";
  a.role = "technician";
  a.passwordHash = "$argon2id$v=19$z";
  a.active = false;
  ASSERT_TRUE(store->updateAccount(a).value);
  auto byName = store->findAccount("anna");
  ASSERT_TRUE(byName.ok() && byName.value);
  EXPECT_EQ(byName.value->displayName, "Anna");
  EXPECT_EQ(byName.value->role, "technician");
  EXPECT_EQ(byName.value->passwordHash, "$argon2id$v=19$z");
  EXPECT_FALSE(byName.value->active);
  EXPECT_EQ(store->accountByID(bert.id).value->name, "bert");
  // An unknown name or number gives an empty value and not an error.
  EXPECT_FALSE(store->findAccount("carla").value);
  EXPECT_FALSE(store->accountByID(9999).value);
  auto all = store->accounts();
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[0].name, "anna");
}

TEST_P(StoreContract, SessionsAreFoundByTheirHashAndEnd) {
  Account a{0, "anna", "Anna", "admin", "h", true, 1000};
  auto made = store->insertAccount(a);
  ASSERT_TRUE(made.ok()) << made.error;
  for (const char* hash : {"h1", "h2"}) {
    // Both sessions belong to one account, made first because its number is needed here. They end
    // at 2000.
    ASSERT_TRUE(store->insertSession({hash, a.id, "192.0.2.1", 1000, 1000, 2000}).value);
  }
  // Moves both the time last seen and the end, here from 2000 to 2500. A hash that is not stored
  // gives false and does not create a session.
  ASSERT_TRUE(store->touchSession("h1", 1500, 2500).value);
  EXPECT_FALSE(store->touchSession("nope", 1500, 2500).value);
  auto found = store->findSession("h1");
  ASSERT_TRUE(found.ok() && found.value);
  EXPECT_EQ(found.value->lastSeenAt, 1500);
  EXPECT_EQ(found.value->expiresAt, 2500);
  EXPECT_EQ(found.value->accountID, a.id);
  ASSERT_TRUE(store->deleteSession("h1").value);
  EXPECT_FALSE(store->findSession("h1").value);
  // h1 is already gone, so only h2 is left to delete and to count.
  EXPECT_EQ(store->deleteSessionsOf(a.id).value, 1);
  EXPECT_FALSE(store->findSession("h2").value);
}

TEST_P(StoreContract, TheRecordIsReadByPeriodAndPrunedByAge) {
  for (std::int64_t at : {100, 200, 300}) {
    AuditEntry e = audit("login", at);
    auto added = store->appendAudit(e);
    ASSERT_TRUE(added.ok()) << added.error;
    // As with requests, the store writes the new id back into the entry it was handed.
    EXPECT_GT(e.id, 0);
  }
  // The start is included and the end is not, so 200 is in and 300 is out. Periods that follow
  // each other therefore count no entry twice.
  auto period = store->auditBetween(200, 300);
  ASSERT_TRUE(period.ok()) << period.error;
  ASSERT_EQ(period.value.size(), 1u) << "from <= at < to";
  EXPECT_EQ(period.value[0].at, 200);
  // Removes what is older than 300, which is 100 and 200; the entry at 300 itself stays and is the
  // one found next.
  EXPECT_EQ(store->pruneAudit(300).value, 2);
  EXPECT_EQ(store->auditBetween(0, 1000).value.size(), 1u);
}

TEST_P(StoreContract, CodesStayUniqueUnderConcurrentCreation) {
  // Several instances (handles) race to open a request under one code.
  constexpr int racers = 8;
  std::vector<std::unique_ptr<Store>> instances;
  // A handle for each thread, so that the race is settled in the database and not by a lock inside
  // one store.
  for (int i = 0; i < racers; ++i) instances.push_back(openStore());
  std::atomic<int> won{0}, failed{0};
  // Holds the threads back until all have been started, so that they reach the first code at about
  // the same time.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < 20; ++round) {
        // The string has 20 letters, one for each round, and gives codes of eight characters such
        // as RACEAAAA and RACEBAAA. The number of rounds may not exceed its length.
        PairingRequest r = request("RACE" + std::string(1, "ABCDEFGHJKMNPQRSTUVW"[round]) + "AAA");
        auto inserted = instances[std::size_t(i)]->insertRequest(r, nullptr);
        // Losing the race is no failure: the insert is ok with value false. Only an error counts
        // here, so a store that is held up by another writer has to wait its turn and not report
        // that it is busy.
        if (!inserted.ok()) ++failed;
        if (inserted.value) ++won;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Of 8 × 20 = 160 inserts, 20 succeed and the other 140 are turned away without an error.
  EXPECT_EQ(won.load(), 20) << "one winner per code";
}

// The function names each case after its database, so a report shows which of the two failed.
// SetUp and openStore compare with "postgres" and treat any other name as SQLite.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// What only several instances on PostgreSQL have: shared limits, and a
// change announced on one instance heard on the other.
class PostgresInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (postgresURI().empty()) GTEST_SKIP() << "ZQ_TEST_POSTGRES not set";
    wipePostgres(postgresURI());
    for (auto* s : {&a, &b}) {
      auto opened = PgStore::open(postgresURI(), 2);
      ASSERT_TRUE(opened.ok()) << opened.error;
      *s = std::move(opened.value);
      // Both instances migrate the same database, and the second has to accept what the first has
      // already done.
      ASSERT_TRUE((*s)->migrate().ok());
    }
  }
  std::unique_ptr<PgStore> a, b;
};

TEST_F(PostgresInstances, ALimitHoldsAcrossInstances) {
  FakeClock clock;
  RateLimiter onA(clock, 4, 3600), onB(clock, 4, 3600);
  // The shared name is what ties the two limiters to one count in the database. They also read the
  // same clock, so both see the same moment.
  onA.share(*a, "unknown_codes");
  onB.share(*b, "unknown_codes");
  EXPECT_EQ(onA.take("192.0.2.9"), 0);
  EXPECT_EQ(onB.take("192.0.2.9"), 0);
  EXPECT_EQ(onA.take("192.0.2.9"), 0);
  EXPECT_EQ(onB.take("192.0.2.9"), 0);
  EXPECT_EQ(onA.take("192.0.2.9"), 900) << "four an hour, taken on both: one more in 900 s";
  // B has taken for this address before, so its look goes by the shared count, including what A
  // took.
  EXPECT_EQ(onB.blocked("192.0.2.9"), 900);
  EXPECT_EQ(onA.take("192.0.2.10"), 0) << "another address";
  clock.advanceSeconds(900);
  // One take has come back after 900 s. The look leaves it there, B's take uses it up, and A has
  // to wait the full 900 s again.
  EXPECT_EQ(onB.blocked("192.0.2.9"), 0);
  EXPECT_EQ(onB.take("192.0.2.9"), 0);
  EXPECT_EQ(onA.take("192.0.2.9"), 900);
}

TEST_F(PostgresInstances, AnAddressNeverTakenForCostsNoRoundTrip) {
  FakeClock clock;
  RateLimiter onA(clock, 1, 3600), onB(clock, 1, 3600);
  onA.share(*a, "unknown_codes");
  onB.share(*b, "unknown_codes");
  ASSERT_EQ(onA.take("192.0.2.9"), 0);
  ASSERT_GT(onA.take("192.0.2.9"), 0);
  // B never took for it: its look is local and lets it pass; B's next take
  // asks the database and refuses.
  EXPECT_EQ(onB.blocked("192.0.2.9"), 0);
  EXPECT_GT(onB.take("192.0.2.9"), 0);
  // B's own refused take has made the address known to it, so from now on its look refuses too.
  EXPECT_GT(onB.blocked("192.0.2.9"), 0);
}

TEST_F(PostgresInstances, ALimitThatGuardsASecretAsksAtEveryLook) {
  FakeClock clock;
  RateLimiter onA(clock, 1, 900), onB(clock, 1, 900);
  // With Look::always, blocked asks the database even for a name this instance has not seen. That
  // costs a query at each look, but an attempt refused on one instance cannot simply be made on
  // the other.
  onA.share(*a, "login_name", RateLimiter::Look::always);
  onB.share(*b, "login_name", RateLimiter::Look::always);
  ASSERT_EQ(onA.take("anna"), 0);
  // B never took for the name, and still refuses before any guess.
  EXPECT_EQ(onB.blocked("anna"), 900);
  EXPECT_EQ(onB.blocked("bram"), 0);
}

TEST_F(PostgresInstances, AChangeOnOneInstanceReachesTheOther) {
  PgChangeFeed feedA(postgresURI()), feedB(postgresURI());
  std::mutex m;
  std::condition_variable cv;
  int heardA = 0, heardB = 0;
  feedA.listen([&] {
    // The listener may be called from another thread while the test waits, so the counters are
    // touched only under m.
    std::lock_guard l(m);
    ++heardA;
    cv.notify_all();
  });
  feedB.listen([&] {
    std::lock_guard l(m);
    ++heardB;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // Both listening (each tells its listener once when it starts to listen).
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                          [&] { return feedA.listening() && feedB.listening(); }));
  // Both counters already hold the call made when listening began, so the announcement is measured
  // from here and not from 0.
  const int beforeA = heardA, beforeB = heardB;
  // Let go of the lock before announcing, since the listeners need m to count. Held, it would
  // block one that is called from within announce.
  lock.unlock();
  feedA.announce();
  lock.lock();
  // The instance that announces has to hear its own change as well as the other's. The 20 s is
  // only an upper bound: the wait ends as soon as both counters have gone up.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                          [&] { return heardB > beforeB && heardA > beforeA; }))
      << "B heard " << heardB - beforeB << ", A heard " << heardA - beforeA;
}

}  // namespace
}  // namespace zq::desk::testing
