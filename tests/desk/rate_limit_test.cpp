/*
 * Tests RateLimiter on a FakeClock, so that waits come out as exact seconds. A limiter is built
 * from a count and a window in seconds; take spends from an address's bucket and blocked only
 * looks, and both answer 0 for yes or the seconds to wait.
 */
#include "rate_limit.h"

#include <gtest/gtest.h>

#include "desk_fixture.h"

namespace zq::desk::testing {
namespace {

TEST(RateLimiter, RefusesPastTheLimitAndSaysHowLongToWait) {
  FakeClock clock;
  RateLimiter limit(clock, 60, 60);  // one a second, 60 at once
  for (int i = 0; i < 60; ++i) ASSERT_EQ(limit.take("192.0.2.1"), 0) << i;
  EXPECT_EQ(limit.take("192.0.2.1"), 1);
  EXPECT_EQ(limit.take("192.0.2.2"), 0) << "another address has its own bucket";
  clock.millis += 1000;
  EXPECT_EQ(limit.take("192.0.2.1"), 0);
  EXPECT_EQ(limit.take("192.0.2.1"), 1);
}

TEST(RateLimiter, ASlowWindowGivesALongWait) {
  FakeClock clock;
  RateLimiter misses(clock, 30, 3600);  // 30 an hour: one per 120 s
  for (int i = 0; i < 30; ++i) ASSERT_EQ(misses.take("a"), 0);
  EXPECT_EQ(misses.take("a"), 120);
  // Half of the 120 s has passed, so 60 s remain.
  clock.millis += 60'000;
  EXPECT_EQ(misses.blocked("a"), 60);
  clock.millis += 60'000;
  EXPECT_EQ(misses.blocked("a"), 0);
  EXPECT_EQ(misses.blocked("a"), 0) << "looking takes nothing";
  EXPECT_EQ(misses.take("a"), 0);
  EXPECT_EQ(misses.take("a"), 120);
}

TEST(RateLimiter, AClockThatStepsBackRefillsNothing) {
  FakeClock clock;
  RateLimiter limit(clock, 2, 60);
  limit.take("a");
  limit.take("a");
  // Back by an hour, far more than the 60 s window, so a refill that ignored the sign of the step
  // would show.
  clock.millis -= 3'600'000;
  EXPECT_GT(limit.take("a"), 0);
}

TEST(RateLimiter, KeepsAtMostTheGivenNumberOfAddresses) {
  FakeClock clock;
  // One take an hour, so a wait above 0 shows that an address is remembered. Before d the order is
  // b, c, a; d pushes out b, and b's return pushes out c, which leaves a in place.
  RateLimiter limit(clock, 1, 3600, 3);
  for (const char* a : {"a", "b", "c"}) ASSERT_EQ(limit.take(a), 0);
  EXPECT_GT(limit.take("a"), 0);  // a is now the most recent
  ASSERT_EQ(limit.take("d"), 0);  // b, the least recent, makes room
  EXPECT_EQ(limit.take("b"), 0) << "forgotten, so full again";
  EXPECT_GT(limit.take("a"), 0) << "a was kept";
}

}  // namespace
}  // namespace zq::desk::testing
