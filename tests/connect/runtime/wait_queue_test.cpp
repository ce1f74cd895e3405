#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connect/runtime/testing.hpp"

namespace korva::rt {
namespace {

using namespace std::chrono_literals;

// A minimal owner: values handed out in order to whoever waits, or kept.
struct Box {
  std::mutex mutex;
  std::vector<int> kept;  // guarded by mutex
  WaitQueue<int> waiters;

  struct Attempt {
    Box* box;
    std::optional<int> operator()(WaitQueue<int>::Enqueue enqueue) const {
      std::lock_guard lock(box->mutex);
      if (!box->kept.empty()) {
        int v = box->kept.front();
        box->kept.erase(box->kept.begin());
        return v;
      }
      enqueue();
      return std::nullopt;
    }
  };
  void put(int v) {
    WaitQueue<int>::Taken w;
    {
      std::lock_guard lock(mutex);
      w = waiters.pop();
      if (!w) kept.push_back(v);
    }
    if (w) std::move(w).complete(v);
  }
};

Async<int> take(std::shared_ptr<Box> box) { co_return co_await box->waiters.wait(Box::Attempt{box.get()}); }

TEST(WaitQueue, WaitersAreServedInOrderAndAValueThereEndsTheWaitAtOnce) {
  auto box = std::make_shared<Box>();
  box->put(0);
  EXPECT_EQ(testing::run(take(box)), 0);
  std::vector<Task<int>> waiting;
  for (int i = 1; i <= 3; ++i) waiting.push_back(spawn_now(take(box)));
  EXPECT_EQ(box->waiters.size(), 3u);
  for (int i = 1; i <= 3; ++i) box->put(i * 10);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(*testing::run(waiting[static_cast<std::size_t>(i - 1)].join()), i * 10);
}

// What gave up is gone at once, not at the next pop: the queue holds only
// live waiters, and the next value goes to the first of them.
TEST(WaitQueue, WaitersThatGiveUpLeaveAtOnce) {
  auto box = std::make_shared<Box>();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(testing::run(with_timeout(0ns, take(box))).ok());
  std::vector<Task<int>> aborted;
  for (int i = 0; i < 50; ++i) aborted.push_back(spawn_now(take(box)));
  Task<int> live = spawn_now(take(box));
  for (auto& t : aborted) t.abort();
  for (auto& t : aborted) EXPECT_EQ(testing::run(t.join()).error().kind, JoinError::Aborted);
  EXPECT_EQ(box->waiters.size(), 1u);
  box->put(7);
  EXPECT_EQ(*testing::run(live.join()), 7);
  EXPECT_EQ(box->waiters.size(), 0u);
}

// A waiter taken out gets its value even when its task is aborted in the
// meantime; one that gave up first is skipped. Nothing is lost either way.
TEST(WaitQueue, AbortRacingAHandOver) {
  for (int round = 0; round < 300; ++round) {
    auto box = std::make_shared<Box>();
    Task<int> t = spawn_now(take(box));
    std::latch go(2);
    std::thread putter([&] {
      go.arrive_and_wait();
      box->put(round);
    });
    go.arrive_and_wait();
    t.abort();
    putter.join();
    auto r = testing::run(t.join());
    std::lock_guard lock(box->mutex);
    if (r.ok()) {
      EXPECT_EQ(*r, round);
      EXPECT_TRUE(box->kept.empty());
    } else {
      EXPECT_EQ(box->kept, std::vector<int>{round});
    }
  }
}

}  // namespace
}  // namespace korva::rt
