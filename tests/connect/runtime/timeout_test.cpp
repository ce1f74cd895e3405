#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "connect/runtime/testing.hpp"

namespace korva::rt {
namespace {

using namespace std::chrono_literals;

Async<int> value(int v) { co_return v; }
Async<void> nothing() { co_return; }
Async<int> wait_for_value(OneshotReceiver<int> rx) {
  auto r = co_await rx.recv();
  co_return r.ok() ? *r : -1;
}
Async<int> faulty() {
  co_await nothing();
  throw std::runtime_error("inner fault");
}

TEST(WithTimeout, ValueBeforeTheDeadline) {
  auto r = testing::run(with_timeout(1h, value(3)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
  EXPECT_TRUE(testing::run(with_timeout(1h, nothing())).ok());
}

TEST(WithTimeout, ElapsedAbortsTheOperation) {
  auto ch = oneshot<int>();
  auto r = testing::run(with_timeout(1ms, wait_for_value(std::move(ch.second))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Elapsed{});
  // The operation's wait was given up: a late value comes back.
  EXPECT_TRUE(ch.first.is_closed());
}

TEST(WithTimeout, AnOperationThatCompletesWithoutWaitingWinsEvenAZeroLimit) {
  for (int round = 0; round < 300; ++round) {
    auto r = testing::run(with_timeout(0ns, value(round)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, round);
  }
}

TEST(WithTimeout, AFaultOfTheOperationIsRethrown) {
  EXPECT_THROW((void)testing::run(with_timeout(1h, faulty())), std::runtime_error);
}

// The deadline racing a value sent to the operation: a value the operation's
// wait accepted is always returned, never dropped for an expired deadline.
TEST(WithTimeout, CompletionRacingTheDeadline) {
  int values = 0, elapsed = 0;
  for (int round = 0; round < 300; ++round) {
    auto ch = oneshot<int>();
    std::latch go(2);
    std::optional<int> back;
    std::thread sender([&] {
      go.arrive_and_wait();
      const auto until = Clock::now() + std::chrono::microseconds(round % 40 * 25);
      while (Clock::now() < until) {
      }
      back = ch.first.send(round);
    });
    go.arrive_and_wait();
    auto r = testing::run(with_timeout(500us, wait_for_value(std::move(ch.second))));
    sender.join();
    if (back) {
      EXPECT_FALSE(r.ok());
      ++elapsed;
    } else {
      ASSERT_TRUE(r.ok()) << "a delivered value was lost at round " << round;
      EXPECT_EQ(*r, round);
      ++values;
    }
  }
  EXPECT_EQ(values + elapsed, 300);
}

Async<int> bounded_wait(OneshotReceiver<int> rx) {
  auto r = co_await with_timeout(1h, wait_for_value(std::move(rx)));
  co_return r.ok() ? *r : -2;
}

TEST(WithTimeout, AbortOfTheCallerAbortsTheOperation) {
  auto ch = oneshot<int>();
  Task<int> t = spawn_now(bounded_wait(std::move(ch.second)));
  EXPECT_FALSE(ch.first.is_closed());
  t.abort();
  auto r = testing::run(t.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JoinError::Aborted);
  EXPECT_TRUE(ch.first.is_closed());
}

// A blocking job is not waited for: the time-out returns while the job still
// runs; the job then ends on its own and its result is dropped.
TEST(WithTimeout, DoesNotWaitForABlockingJob) {
  auto gate = std::make_shared<testing::Gate>();
  auto done = oneshot<int>();
  auto result = std::make_shared<int>(7);
  auto r = testing::run(with_timeout(1ms, run_blocking([gate, result, tx = done.first]() mutable {
                                        gate->wait();
                                        (void)tx.send(1);
                                        return result;
                                      })));
  EXPECT_FALSE(r.ok());
  gate->open();
  EXPECT_EQ(testing::run(wait_for_value(std::move(done.second))), 1);
}

}  // namespace
}  // namespace korva::rt
