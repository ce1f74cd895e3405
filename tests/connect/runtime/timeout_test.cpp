#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// The operation runs in the awaiting task: inside block_on, on the calling
// host thread, also after it has waited for a timer and for a worker's task.
Async<bool> on_a_worker_after_waiting() {
  co_await sleep_for(1ms);
  (void)co_await spawn(value(1)).join();
  co_return Runtime::on_worker_thread();
}

TEST(WithTimeout, RunsTheOperationOnTheAwaitingTasksThread) {
  auto r = block_on(with_timeout(testing::kHangLimit, on_a_worker_after_waiting()));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

Async<int> sleep_then(std::chrono::nanoseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

// A time-out ends only its own operation: the task goes on normally (its
// later waits wait), an inner time-out does not end an outer one, and an
// outer one ends the inner operation too.
Async<std::vector<int>> nested_limits(OneshotReceiver<int> rx) {
  std::vector<int> seen;
  auto inner_first = co_await with_timeout(1h, with_timeout(1ms, sleep_then(1h, 1)));
  seen.push_back(!inner_first.ok() ? -1 : inner_first->ok() ? **inner_first : 0);
  auto outer_first = co_await with_timeout(1ms, with_timeout(1h, sleep_then(1h, 2)));
  seen.push_back(outer_first.ok() ? 99 : 0);
  auto both_fine = co_await with_timeout(1h, with_timeout(1h, sleep_then(0ns, 3)));
  seen.push_back(both_fine.ok() && both_fine->ok() ? **both_fine : -3);
  auto later = co_await rx.recv();  // a plain wait after the time-outs
  seen.push_back(later.ok() ? *later : -4);
  co_return seen;
}

TEST(WithTimeout, ATimeOutEndsOnlyItsOwnOperation) {
  auto ch = oneshot<int>();
  Task<std::vector<int>> t = spawn(nested_limits(std::move(ch.second)));
  EXPECT_EQ(ch.first.send(4), std::nullopt);
  auto r = testing::run(t.join());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<int>{0, 0, 3, 4}));
}

}  // namespace
}  // namespace korva::rt
