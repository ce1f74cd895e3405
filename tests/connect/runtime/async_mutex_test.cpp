/*
 * Tests AsyncMutex: exclusion that holds across coroutine suspensions, hand-off to queued waiters
 * in arrival order, waiters that time out or are aborted leaving the queue at once, an abort
 * racing an unlock, and guards that unlock once and may outlive their mutex. Tasks are started
 * with spawn or spawn_now and joined through testing::run. State the tasks touch lives in a
 * shared_ptr or outlives the joins, so it is still there when they run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connect/runtime/testing.hpp"

namespace korva::rt {
namespace {

using namespace std::chrono_literals;

// Shared state for the increment tasks: holders counts the tasks inside the lock right now, and
// max_holders keeps the highest count seen, which must stay 1.
struct Shared {
  AsyncMutex mutex;
  long counter = 0;  // guarded by `mutex`, deliberately not atomic
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
};

Async<void> increment(std::shared_ptr<Shared> s, int times) {
  for (int i = 0; i < times; ++i) {
    AsyncMutex::Guard g = co_await s->mutex.lock();
    int now = s->holders.fetch_add(1) + 1;
    int seen = s->max_holders.load();
    // Raises max_holders to now unless it is already at least now; on failure
    // compare_exchange_weak reloads seen, so the loop ends once seen >= now.
    while (now > seen && !s->max_holders.compare_exchange_weak(seen, now)) {
    }
    long v = s->counter;
    // The read, suspend, write sequence loses increments unless the lock excludes other tasks
    // across the suspension, which would leave counter below 400.
    co_await sleep_for(0ns);  // suspend while holding the lock
    s->counter = v + 1;
    s->holders.fetch_sub(1);
  }
}

TEST(AsyncMutex, MutualExclusionAcrossSuspensions) {
  auto s = std::make_shared<Shared>();
  std::vector<Task<void>> tasks;
  // Eight tasks of 50 increments each give the expected 400.
  for (int i = 0; i < 8; ++i) tasks.push_back(spawn(increment(s, 50)));
  for (auto& t : tasks) EXPECT_TRUE(testing::run(t.join()).ok());
  EXPECT_EQ(s->counter, 400);
  EXPECT_EQ(s->max_holders.load(), 1);
}

Async<void> record_turn(AsyncMutex* m, int id, std::shared_ptr<std::vector<int>> order) {
  AsyncMutex::Guard g = co_await m->lock();
  order->push_back(id);  // guarded by the async mutex
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  AsyncMutex m;
  auto order = std::make_shared<std::vector<int>>();
  // try_lock never waits: it gives an empty optional when the lock is held.
  std::optional<AsyncMutex::Guard> held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  std::vector<Task<void>> waiters;
  // queued() reads 6 right after these calls, so each spawn_now waiter is already queued on the
  // lock, in spawn order.
  for (int i = 0; i < 6; ++i) waiters.push_back(spawn_now(record_turn(&m, i, order)));
  EXPECT_EQ(m.queued(), 6u);
  EXPECT_FALSE(m.try_lock().has_value());  // a newcomer never overtakes
  // Releasing the held guard hands the lock to waiter 0, and each waiter's release passes it to
  // the next.
  held.reset();
  for (auto& w : waiters) EXPECT_TRUE(testing::run(w.join()).ok());
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, AnAbortedWaiterIsSkipped) {
  AsyncMutex m;
  auto order = std::make_shared<std::vector<int>>();
  std::optional<AsyncMutex::Guard> held = m.try_lock();
  Task<void> a = spawn_now(record_turn(&m, 1, order));
  Task<void> b = spawn_now(record_turn(&m, 2, order));
  // The aborted waiter never records its id, and the lock skips it and goes to b.
  a.abort();
  EXPECT_EQ(testing::run(a.join()).error().kind, JoinError::Aborted);
  held.reset();
  EXPECT_TRUE(testing::run(b.join()).ok());
  EXPECT_EQ(*order, std::vector<int>{2});
  EXPECT_TRUE(m.try_lock().has_value());
}

Async<bool> lock_once(AsyncMutex* m) {
  AsyncMutex::Guard g = co_await m->lock();
  co_return g.owns_lock();
}

// Waiters that give up (time-out or abort) leave the queue at once, not at
// the next unlock.
TEST(AsyncMutex, WaitersThatGiveUpLeaveTheQueueAtOnce) {
  AsyncMutex m;
  std::optional<AsyncMutex::Guard> held = m.try_lock();
  // Each zero timeout gives up while the lock is held; queued() at 0 afterwards shows all 100 left
  // the queue without an unlock.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(testing::run(with_timeout(0ns, lock_once(&m))).ok());
  EXPECT_EQ(m.queued(), 0u);
  auto order = std::make_shared<std::vector<int>>();
  Task<void> a = spawn_now(record_turn(&m, 1, order));
  Task<void> b = spawn_now(record_turn(&m, 2, order));
  a.abort();
  EXPECT_EQ(testing::run(a.join()).error().kind, JoinError::Aborted);
  // Only b is still queued once a has been aborted.
  EXPECT_EQ(m.queued(), 1u);
  held.reset();
  EXPECT_TRUE(testing::run(b.join()).ok());
  EXPECT_EQ(*order, std::vector<int>{2});
}

// A waiter aborted while the holder unlocks: the lock ends up either with
// that waiter (which then releases it as it unwinds) or free, never lost.
TEST(AsyncMutex, AbortRacingUnlock) {
  // 300 rounds repeat the race; the latch lets the unlock and the abort start at nearly the same
  // moment.
  for (int round = 0; round < 300; ++round) {
    AsyncMutex m;
    std::optional<AsyncMutex::Guard> held = m.try_lock();
    auto order = std::make_shared<std::vector<int>>();
    Task<void> w = spawn_now(record_turn(&m, 1, order));
    std::latch go(2);
    std::thread unlocker([&] {
      go.arrive_and_wait();
      held.reset();
    });
    go.arrive_and_wait();
    w.abort();
    unlocker.join();
    (void)testing::run(w.join());
    // lock_once returns true only if the lock can still be taken, so a lock lost in the race would
    // fail here.
    EXPECT_TRUE(testing::run(lock_once(&m)));
  }
}

TEST(AsyncMutex, GuardsReleaseOnceAndMayOutliveTheMutex) {
  std::optional<AsyncMutex::Guard> g;
  {
    AsyncMutex m;
    g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    // Moving a guard passes its ownership: the moved-from guard owns nothing, and the mutex stays
    // locked.
    AsyncMutex::Guard moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_FALSE(m.try_lock().has_value());
    moved.unlock();
    // A second unlock on the same guard does nothing.
    moved.unlock();
    EXPECT_TRUE(m.try_lock().has_value());
    // g holds the lock when m is destroyed and releases it only at the reset below.
    g = m.try_lock();
  }
  g.reset();  // the mutex object is gone; its state is not
}

}  // namespace
}  // namespace korva::rt
