/*
 * Tests sleep_for through timed_sleep, which measures the elapsed Clock time around one sleep. No
 * sleep ends early, and a negative duration still returns. Two hundred concurrent sleeps all
 * finish. The largest duration saturates its deadline and can still be aborted. A cancelled
 * detail::Timer releases its action without running it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "connect/runtime/testing.hpp"

namespace korva::rt {
namespace {

using namespace std::chrono_literals;

Async<Clock::duration> timed_sleep(std::chrono::nanoseconds d) {
  const auto start = Clock::now();
  co_await sleep_for(d);
  co_return Clock::now() - start;
}

TEST(Sleep, NeverEndsBeforeItsDeadline) {
  for (auto d : {0ns, 1ns, std::chrono::nanoseconds(200us), std::chrono::nanoseconds(3ms)})
    EXPECT_GE(testing::run(timed_sleep(d)), d);
  // A negative duration must still return; only a non-negative elapsed time is checked.
  EXPECT_GE(testing::run(timed_sleep(-5ms)), 0ns);
}

TEST(Sleep, ManyConcurrentSleepsAllEnd) {
  std::vector<Task<Clock::duration>> tasks;
  // (i*37) % 2000 spreads the durations over 0 to 1999 µs out of order; for example, i=54 gives
  // 1998 and i=55 gives 35.
  for (int i = 0; i < 200; ++i) tasks.push_back(spawn(timed_sleep(std::chrono::microseconds((i * 37) % 2000))));
  for (auto& t : tasks) EXPECT_TRUE(testing::run(t.join()).ok());
}

TEST(Sleep, AHugeDurationSaturates) {
  // now() plus nanoseconds::max would overflow, so the deadline is expected to clamp to
  // time_point::max.
  EXPECT_EQ(detail::deadline_after(std::chrono::nanoseconds::max()), Clock::time_point::max());
  Task<Clock::duration> t = spawn_now(timed_sleep(std::chrono::nanoseconds::max()));
  // This sleep never ends on its own, so the abort is what lets the join return.
  t.abort();
  EXPECT_FALSE(testing::run(t.join()).ok());
}

TEST(Timer, CancelledTimerReleasesItsActionUnrun) {
  (void)runtime();
  auto token = std::make_shared<std::atomic<int>>(0);
  detail::Timer timer(Clock::now() + 1h, [token] { token->fetch_add(1); });
  // The lambda's captured copy is the second reference; cancel must drop it back to one.
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_TRUE(timer.cancel());
  // A second cancel returns false, and the count stays 0 because the action never ran.
  EXPECT_FALSE(timer.cancel());
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(token->load(), 0);
}

}  // namespace
}  // namespace korva::rt
