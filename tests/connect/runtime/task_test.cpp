/*
 * Tests the runtime's task handle: spawning a coroutine operation, joining it for its value or a
 * JoinError, aborting it from one or many threads, and detaching it. Small coroutines (value,
 * faulty, wait_for_value, hold_then_wait, ...) each produce one kind of outcome, and testing::run
 * drives every join from the test thread under the hang limit. spawn_now is used where a test
 * needs the task already suspended at its wait when the call returns. Races between abort and a
 * send are repeated for hundreds of rounds because a wrong interleaving shows up only in some of
 * them.
 */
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
// The co_await comes before the throw, so the fault is raised in a step after the first await and
// not in the first step of the body.
Async<int> faulty(std::string why) {
  co_await nothing();
  throw std::runtime_error(why);
}
// Throws an int, not a std::exception, so the join cannot take a message from what();
// AFaultEndsOnlyThatTask expects "unknown fault" for it.
Async<int> non_std_fault() {
  co_await nothing();
  throw 17;
}
// Waits on a oneshot; returns what arrives, or -1 when the senders are gone.
Async<int> wait_for_value(OneshotReceiver<int> rx) {
  auto r = co_await rx.recv();
  co_return r.ok() ? *r : -1;
}

TEST(Task, JoinYieldsTheValue) {
  auto r = testing::run(spawn(value(3)).join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
  auto v = testing::run(spawn(nothing()).join());
  EXPECT_TRUE(v.ok());
}

// All three tasks are spawned before any join, so they run side by side; good must still yield 5
// after both of its siblings faulted.
TEST(Task, AFaultEndsOnlyThatTask) {
  Task<int> bad = spawn(faulty("boom"));
  Task<int> good = spawn(value(5));
  Task<int> odd = spawn(non_std_fault());
  auto b = testing::run(bad.join());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, JoinError::Faulted);
  EXPECT_EQ(b.error().message, "boom");
  // The error keeps the thrown exception itself, so rethrowing it restores the original
  // std::runtime_error type.
  EXPECT_THROW(std::rethrow_exception(b.error().fault), std::runtime_error);
  auto o = testing::run(odd.join());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind, JoinError::Faulted);
  EXPECT_EQ(o.error().message, "unknown fault");
  auto g = testing::run(good.join());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, 5);
}

// The first join takes the result, and a second join on the same handle reports an error instead
// of the value.
TEST(Task, SecondJoinReportsAlreadyJoined) {
  Task<int> t = spawn(value(1));
  EXPECT_TRUE(testing::run(t.join()).ok());
  auto again = testing::run(t.join());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "task already joined");
}

TEST(Task, AbortDuringAWaitEndsTheTaskAndGivesTheWaitUp) {
  auto ch = oneshot<int>();
  Task<int> t = spawn_now(wait_for_value(std::move(ch.second)));  // waiting when spawn_now returns
  EXPECT_FALSE(t.is_finished());
  t.abort();
  auto r = testing::run(t.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JoinError::Aborted);
  EXPECT_EQ(r.error().message, "task aborted");
  EXPECT_TRUE(t.is_finished());
  // The receiver gave up: the value comes back to the sender.
  EXPECT_TRUE(ch.first.is_closed());
  // send hands the value back when no receiver is left: optional(9) means the value was not
  // delivered.
  EXPECT_EQ(ch.first.send(9), std::optional<int>(9));
}

Async<int> sleep_then(int v) {
  co_await sleep_for(1h);
  co_return v;
}

// The sleep is one hour and testing::run fails after kHangLimit, so this passes only if the abort
// ends the sleep early.
TEST(Task, AbortDuringASleep) {
  Task<int> t = spawn_now(sleep_then(1));
  t.abort();
  auto r = testing::run(t.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JoinError::Aborted);
}

Async<void> hold_then_wait(AsyncMutex* m, OneshotReceiver<int> rx) {
  AsyncMutex::Guard g = co_await m->lock();
  (void)co_await rx.recv();
}

TEST(Task, AbortReleasesWhatTheTaskHolds) {
  AsyncMutex m;
  auto ch = oneshot<int>();
  Task<void> t = spawn_now(hold_then_wait(&m, std::move(ch.second)));
  // try_lock yields nothing while the task holds the guard; after the abort and join the guard has
  // been released.
  EXPECT_FALSE(m.try_lock().has_value());
  t.abort();
  (void)testing::run(t.join());
  EXPECT_TRUE(m.try_lock().has_value());
}

Async<int> count_then_wait(std::shared_ptr<std::atomic<int>> steps, OneshotReceiver<int> rx) {
  steps->fetch_add(1);
  auto r = co_await rx.recv();
  steps->fetch_add(1);
  co_return r.ok() ? *r : -1;
}

TEST(Task, AbortRightAfterSpawnNeverLetsTheTaskPassAWait) {
  for (int round = 0; round < 300; ++round) {
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto ch = oneshot<int>();
    // spawn rather than spawn_now, so the abort may land before the first step, between steps, or
    // at the wait; steps <= 1 checks that the task never gets past recv.
    Task<int> t = spawn(count_then_wait(steps, std::move(ch.second)));
    t.abort();
    auto r = testing::run(t.join());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, JoinError::Aborted);
    EXPECT_LE(steps->load(), 1);
  }
}

TEST(Task, AbortAfterTheEndChangesNothing) {
  Task<int> t = spawn(value(4));
  auto r = testing::run(t.join());
  // The second abort checks that repeated aborts on a finished task also leave its ok result in
  // place.
  t.abort();
  t.abort();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4);
  EXPECT_TRUE(t.is_finished());
}

// A value sent while the task is being aborted is either received and
// returned by the task (the wait completed first: completion wins) or handed
// back to the sender (the abort gave the wait up first): never both, never
// lost, and the task always ends.
TEST(Task, AbortRacingCompletion) {
  for (int round = 0; round < 300; ++round) {
    auto ch = oneshot<int>();
    Task<int> t = spawn_now(wait_for_value(std::move(ch.second)));
    std::latch go(2);
    std::optional<int> back;
    std::thread sender([&] {
      go.arrive_and_wait();
      // back holds the value only if the send was refused because the abort gave up the wait
      // first.
      back = ch.first.send(round);
    });
    std::thread aborter([&] {
      go.arrive_and_wait();
      t.abort();
    });
    sender.join();
    aborter.join();
    auto r = testing::run(t.join());
    // Either the value came back and the task reports Aborted, or it was delivered and the join
    // returns exactly that round number.
    if (back) {
      EXPECT_EQ(*back, round);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, JoinError::Aborted);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, round);
    }
  }
}

TEST(Task, ConcurrentAbortsFromManyThreads) {
  for (int round = 0; round < 50; ++round) {
    auto ch = oneshot<int>();
    Task<int> t = spawn_now(wait_for_value(std::move(ch.second)));
    // Eight threads released together by the latch; however many aborts land, the join yields one
    // Aborted error.
    std::latch go(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        t.abort();
      });
    }
    for (auto& th : threads) th.join();
    auto r = testing::run(t.join());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, JoinError::Aborted);
  }
}

Async<void> forward(OneshotReceiver<int> in, OneshotSender<int> out) {
  auto r = co_await in.recv();
  if (r.ok()) (void)out.send(*r + 1);
}

TEST(Task, DroppingTheHandleDetaches) {
  auto in = oneshot<int>();
  auto out = oneshot<int>();
  { Task<void> t = spawn(forward(std::move(in.second), std::move(out.first))); }
  (void)in.first.send(1);
  EXPECT_EQ(testing::run(wait_for_value(std::move(out.second))), 2);
}

Async<void> detached_fault() {
  co_await nothing();
  throw std::runtime_error("ignored");
}

TEST(Task, DetachedTasksRunAndTheirFaultsStayInside) {
  // The fault is thrown into no handle; the test passes if it does not escape and the next
  // detached task still turns 10 into 11.
  spawn_detached(detached_fault());
  auto in = oneshot<int>();
  auto out = oneshot<int>();
  spawn_detached(forward(std::move(in.second), std::move(out.first)));
  (void)in.first.send(10);
  EXPECT_EQ(testing::run(wait_for_value(std::move(out.second))), 11);
}

// (Whether a step runs on a worker is asked of a function in another
// translation unit: the compiler may keep the thread id it read before a
// suspension point.)
Async<bool> first_step_here(std::shared_ptr<std::thread::id> seen, OneshotReceiver<int> rx) {
  *seen = std::this_thread::get_id();
  (void)co_await rx.recv();
  co_return Runtime::on_worker_thread();
}

TEST(Task, SpawnNowRunsTheFirstStepOnTheCallingThread) {
  auto seen = std::make_shared<std::thread::id>();
  auto ch = oneshot<int>();
  Task<bool> t = spawn_now(first_step_here(seen, std::move(ch.second)));
  // seen was written during spawn_now itself, before the first suspension.
  EXPECT_EQ(*seen, std::this_thread::get_id());
  (void)ch.first.send(0);
  auto r = testing::run(t.join());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);  // the later steps run on a worker
}

}  // namespace
}  // namespace korva::rt
