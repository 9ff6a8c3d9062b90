// A desk on a real SQLite file in a fresh folder, with a clock and a random
// source the test moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "requests.h"
#include "sqlite_store.h"

namespace zq::desk::testing {

// Time stands still until a test moves it, so expiry and waits can be checked to the second. Tests
// also write millis directly, for part of a second or to step back.
class FakeClock final : public Clock {
 public:
  std::int64_t nowMillis() const override { return millis; }
  void advanceSeconds(std::int64_t s) { millis += s * 1000; }
  std::int64_t millis = 1'800'000'000'000;
};

// Hands out scripted codes (by alphabet index), then falls back to libsodium.
class ScriptedRandom final : public RandomSource {
 public:
  std::uint32_t uniform(std::uint32_t upper) override {
    if (picks.empty()) return real.uniform(upper);
    std::uint32_t v = picks.front();
    picks.pop_front();
    // Keeps a scripted pick below upper, the range the caller asked for, as the real source would.
    return v % upper;
  }
  void willMake(std::string_view code) {
    // Queues the position of each letter, so "AB" adds 0 and 1. The string has 31 characters,
    // without I, L, O, 0 and 1, and its order has to match the alphabet that codes are made from.
    for (char c : code) picks.push_back(std::uint32_t(std::string_view("ABCDEFGHJKMNPQRSTUVWXYZ23456789").find(c)));
  }
  std::deque<std::uint32_t> picks;
  SodiumRandom real;
};

class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zq-desk-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    reopen();
  }
  void TearDown() override {
    requests.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  void reopen() {
    // Acts as a restart on the same file. Requests was built on *store, so it goes first; the
    // clock and any picks still queued carry over.
    requests.reset();
    store.reset();
    auto opened = SqliteStore::open(dir + "/desk.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error;
    store = std::move(opened.value);
    auto migrated = store->migrate();
    ASSERT_TRUE(migrated.ok()) << migrated.error;
    requests = std::make_unique<Requests>(*store, clock, random, expiry);
  }
  std::string openOne(std::string_view customer = "Jansen") {
    auto r = requests->open(customer);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value.code;
  }

  std::int64_t expiry = 3600;
  std::string dir;
  FakeClock clock;
  ScriptedRandom random;
  std::unique_ptr<SqliteStore> store;
  std::unique_ptr<Requests> requests;
};

}  // namespace zq::desk::testing
