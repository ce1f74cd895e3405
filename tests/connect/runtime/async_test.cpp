/*
 * Tests Async coroutines: values and exceptions travel through co_await chains, an Async does
 * nothing until it is run, awaits that complete at once keep the stack flat, and block_on runs
 * work on the calling thread while spawn uses runtime workers. block_on is refused on a worker
 * thread but allowed on host and blocking-pool threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "connect/runtime/testing.hpp"

namespace korva::rt {
namespace {

Async<int> answer() { co_return 42; }
Async<void> nothing() { co_return; }
Async<std::unique_ptr<std::string>> boxed(std::string s) { co_return std::make_unique<std::string>(std::move(s)); }
// co_await binds tighter than minus, so answer() - 42 is zero and add returns a + b; add(2, 3)
// gives 5.
Async<int> add(int a, int b) { co_return co_await answer() - 42 + a + b; }
Async<int> fails(std::string why) {
  co_await nothing();
  // The exception is thrown after a completed await and reaches the awaiter of fails.
  throw std::runtime_error(why);
}
Async<std::string> catches(std::string why) {
  try {
    co_await fails(why);
  } catch (const std::runtime_error& e) {
    co_return std::string("caught ") + e.what();
  }
  // Reached only if fails returned without throwing.
  co_return "not reached";
}

TEST(Async, ValuesPassThroughAwaitChains) {
  EXPECT_EQ(block_on(answer()), 42);
  block_on(nothing());
  EXPECT_EQ(*block_on(boxed("x")), "x");
  EXPECT_EQ(block_on(add(2, 3)), 5);
}

TEST(Async, FaultReachesWhoeverAwaits) {
  EXPECT_EQ(block_on(catches("boom")), "caught boom");
  try {
    (void)block_on(fails("to the host"));
    FAIL() << "no fault";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "to the host");
  }
}

Async<void> set_flag(std::shared_ptr<int> flag) {
  *flag = 1;
  co_return;
}

TEST(Async, IsLazyAndReleasesItsParametersWhenDroppedUnrun) {
  auto flag = std::make_shared<int>(0);
  {
    // The count is 2 because the coroutine frame holds its own copy of the parameter; the body
    // never runs, because an Async starts only when awaited or run.
    Async<void> a = set_flag(flag);
    EXPECT_EQ(flag.use_count(), 2);
  }
  EXPECT_EQ(*flag, 0);
  EXPECT_EQ(flag.use_count(), 1);
}

// A long run of awaits that all complete without suspending must not grow
// the stack, on a 2 MiB worker stack or on the host thread.
Async<long> long_loop(long n) {
  long sum = 0;
  for (long i = 0; i < n; ++i) sum += co_await answer();
  co_return sum;
}

TEST(Async, SynchronousCompletionsKeepTheStackFlat) {
  // 300,000 awaits would overflow the stack if each completion resumed recursively; the sum, 42 *
  // 300,000 = 12,600,000, fits in a long.
  constexpr long n = 300'000;
  EXPECT_EQ(block_on(long_loop(n)), 42 * n);
  // The same loop again, on a worker thread's stack.
  auto r = testing::run(spawn(long_loop(n)).join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42 * n);
}

Async<std::thread::id> where() { co_return std::this_thread::get_id(); }
Async<bool> on_worker() { co_return Runtime::on_worker_thread(); }

TEST(Async, BlockOnRunsTheOperationOnTheCallingThreadAndSpawnedTasksOnWorkers) {
  EXPECT_EQ(block_on(where()), std::this_thread::get_id());
  EXPECT_FALSE(block_on(on_worker()));
  auto r = testing::run(spawn(on_worker()).join());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

Async<std::string> nested_block_on() {
  // Run through block_on from a host thread, the code inside is still on a host thread, so the
  // inner block_on is allowed.
  co_return std::to_string(block_on(answer()));
}

Async<std::string> block_on_inside_task() {
  try {
    (void)block_on(answer());
  } catch (const std::logic_error& e) {
    co_return e.what();
  }
  co_return "no fault";
}

TEST(BlockOn, OnAWorkerThreadIsAFault) {
  auto r = testing::run(spawn(block_on_inside_task()).join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "block_on called on a runtime worker thread");
}

TEST(BlockOn, WorksFromHostAndPoolThreads) {
  EXPECT_EQ(block_on(nested_block_on()), "42");  // a host thread inside block_on is still a host thread
  // run_blocking runs the callback on a pool thread, which is not a worker, so block_on works
  // there.
  int v = testing::run(run_blocking([] { return block_on(answer()); }));
  EXPECT_EQ(v, 42);
}

}  // namespace
}  // namespace korva::rt
