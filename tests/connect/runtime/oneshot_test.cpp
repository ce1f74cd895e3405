/*
 * Tests the oneshot channel, whose senders can be copied and whose receiver is moved into a
 * waiting coroutine. Only the first send is kept; a refused send hands its value back. The
 * receiver gets Closed once every sender is gone, or on a second receive. Other cases cover a wait
 * that gave up (abort or time-out) and senders racing the wait from another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connect/runtime/testing.hpp"

namespace korva::rt {
namespace {

// Takes the receiver by value so it lives as long as the wait; the result is the value or Closed.
template <class T>
Async<Result<T, Closed>> receive(OneshotReceiver<T> rx) {
  co_return co_await rx.recv();
}

TEST(Oneshot, SendThenReceive) {
  auto ch = oneshot<std::string>();
  EXPECT_EQ(ch.first.send("hello"), std::nullopt);
  auto r = testing::run(receive(std::move(ch.second)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "hello");
}

TEST(Oneshot, WaitingReceiverGetsALaterSend) {
  auto ch = oneshot<int>();
  // The task is expected to be suspended in recv() before any value is sent.
  Task<Result<int, Closed>> t = spawn_now(receive(std::move(ch.second)));
  EXPECT_FALSE(t.is_finished());
  EXPECT_EQ(ch.first.send(5), std::nullopt);
  auto r = testing::run(t.join());
  // The outer Result is the join and the inner one is the receive, hence the double dereference.
  ASSERT_TRUE(r.ok() && r->ok());
  EXPECT_EQ(**r, 5);
}

TEST(Oneshot, OnlyTheFirstSendWins) {
  auto ch = oneshot<int>();
  OneshotSender<int> other = ch.first;
  EXPECT_EQ(ch.first.send(1), std::nullopt);
  // The channel already holds 1, so this copy's send is refused and returns its 2.
  EXPECT_EQ(other.send(2), std::optional<int>(2));
  EXPECT_TRUE(other.is_closed());
  auto r = testing::run(receive(std::move(ch.second)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1);
}

TEST(Oneshot, ReceiverLearnsOnlyWhenEverySenderIsGone) {
  for (int senders = 1; senders <= 4; ++senders) {
    auto ch = oneshot<int>();
    std::vector<OneshotSender<int>> all;
    all.push_back(std::move(ch.first));
    // Every copy shares the one channel; the receiver must stay waiting until all.clear() drops
    // the last copy.
    for (int i = 1; i < senders; ++i) all.push_back(all.front());
    Task<Result<int, Closed>> t = spawn_now(receive(std::move(ch.second)));
    while (all.size() > 1) {
      all.pop_back();
      EXPECT_FALSE(t.is_finished()) << senders;
    }
    all.clear();
    auto r = testing::run(t.join());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok()) << senders;
  }
}

TEST(Oneshot, ReceiveAfterEverySenderIsGoneIsClosed) {
  auto ch = oneshot<int>();
  OneshotSender<int> copy = ch.first;
  { OneshotSender<int> gone = std::move(ch.first); }
  { OneshotSender<int> gone = std::move(copy); }
  EXPECT_FALSE(testing::run(receive(std::move(ch.second))).ok());
}

TEST(Oneshot, SendAfterTheReceiverIsGoneHandsTheValueBack) {
  auto ch = oneshot<std::unique_ptr<int>>();
  { OneshotReceiver<std::unique_ptr<int>> gone = std::move(ch.second); }
  EXPECT_TRUE(ch.first.is_closed());
  auto back = ch.first.send(std::make_unique<int>(3));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(**back, 3);
}

TEST(Oneshot, AValueNobodyReceivesIsReleasedWithTheReceiver) {
  auto token = std::make_shared<int>(1);
  {
    auto ch = oneshot<std::shared_ptr<int>>();
    // The channel's stored copy is the second reference; it is released when both ends leave the
    // block unreceived.
    EXPECT_EQ(ch.first.send(token), std::nullopt);
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

Async<std::pair<int, int>> receive_twice(OneshotReceiver<int> rx) {
  auto a = co_await rx.recv();
  auto b = co_await rx.recv();
  co_return std::pair<int, int>(a.ok() ? *a : -1, b.ok() ? *b : -1);
}

TEST(Oneshot, SecondReceiveAfterTheValueIsClosed) {
  auto ch = oneshot<int>();
  (void)ch.first.send(7);
  // -1 marks a failed receive: the only value went to the first recv, so the second gets Closed.
  EXPECT_EQ(testing::run(receive_twice(std::move(ch.second))), std::make_pair(7, -1));
}

// A task whose abort is already requested when it reaches the wait (it
// aborts itself here, deterministically).
Async<void> nothing() { co_return; }
// self lets the task abort itself; waiting on go first makes sure the test has stored the handle
// in self.
Async<void> abort_self_then_receive(std::shared_ptr<std::optional<Task<void>>> self, OneshotReceiver<int> go,
                                    OneshotReceiver<int> rx, std::shared_ptr<int> got) {
  (void)co_await go.recv();
  (*self)->abort();
  auto r = co_await rx.recv();
  *got = r.ok() ? *r : -1;
  co_await nothing();  // the next suspension point ends the task
  *got = -2;
}

TEST(Oneshot, AValueAlreadyThereWinsOverAnAbort) {
  for (bool value_there : {true, false}) {
    auto self = std::make_shared<std::optional<Task<void>>>();
    auto go = oneshot<int>();
    auto ch = oneshot<int>();
    auto got = std::make_shared<int>(0);
    if (value_there) {
      EXPECT_EQ(ch.first.send(7), std::nullopt);
    }
    // The handle is stored before go is sent, so the task never dereferences an empty optional.
    self->emplace(spawn(abort_self_then_receive(self, std::move(go.second), std::move(ch.second), got)));
    (void)go.first.send(0);
    auto r = testing::run((*self)->join());
    ASSERT_FALSE(r.ok());
    // The task ends Aborted in both cases; only what the receive got differs.
    EXPECT_EQ(r.error().kind, JoinError::Aborted);
    if (value_there) {
      EXPECT_EQ(*got, 7);  // received, not lost
    } else {
      EXPECT_EQ(*got, 0);                                 // the wait was given up ...
      EXPECT_EQ(ch.first.send(8), std::optional<int>(8));  // ... so a late value comes back
    }
    // Drops the handle held through self, which the task's own frame also refers to.
    self->reset();
  }
}

// A wait that gave up (time-out or abort) leaves the receiver usable: while
// nobody waits a send is refused (the value comes back), and a later plain
// wait, in a task nobody aborted, waits and receives normally.
Async<int> wait_on(OneshotReceiver<int>* rx) {
  // The receiver is borrowed through a pointer, so the test keeps it and can wait on it again
  // after this wait gives up.
  auto r = co_await rx->recv();
  co_return r.ok() ? *r : -1;
}

TEST(Oneshot, AWaitThatGaveUpLeavesTheReceiverUsable) {
  for (bool by_time_out : {true, false}) {
    auto ch = oneshot<int>();
    if (by_time_out) {
      using namespace std::chrono_literals;
      // Nobody sends, so the 1 ms bound expires and the result is a failure.
      EXPECT_FALSE(testing::run(with_timeout(1ms, wait_on(&ch.second))).ok());
    } else {
      Task<int> t = spawn_now(wait_on(&ch.second));
      t.abort();
      EXPECT_EQ(testing::run(t.join()).error().kind, JoinError::Aborted);
    }
    // Nobody is waiting now, so the send is refused and 1 comes back.
    EXPECT_EQ(ch.first.send(1), std::optional<int>(1)) << by_time_out;
    Task<int> later = spawn_now(wait_on(&ch.second));
    EXPECT_FALSE(later.is_finished());
    EXPECT_EQ(ch.first.send(2), std::nullopt);
    auto r = testing::run(later.join());
    ASSERT_TRUE(r.ok()) << by_time_out << ": " << r.error().message;
    EXPECT_EQ(*r, 2);
  }
}

// The last sender going away while the receiver starts waiting: the wait
// always ends with Closed.
TEST(Oneshot, LastSenderDroppedRacingTheWait) {
  // 300 rounds repeat the race so that several orderings of the drop and the wait are tried.
  for (int round = 0; round < 300; ++round) {
    auto ch = oneshot<int>();
    std::latch go(2);
    // The sender is moved into the thread, which drops it as soon as both sides pass the latch.
    std::thread dropper([&, tx = std::move(ch.first)]() mutable {
      go.arrive_and_wait();
      OneshotSender<int> gone = std::move(tx);
    });
    go.arrive_and_wait();
    auto r = testing::run(receive(std::move(ch.second)));
    dropper.join();
    EXPECT_FALSE(r.ok());
  }
}

// A send racing the receiver's wait from another thread is always received.
TEST(Oneshot, SendRacingTheWait) {
  for (int round = 0; round < 300; ++round) {
    auto ch = oneshot<int>();
    std::latch go(2);
    std::thread sender([&] {
      go.arrive_and_wait();
      // Sending round ties each receive to the send of its own round.
      EXPECT_EQ(ch.first.send(round), std::nullopt);
    });
    go.arrive_and_wait();
    auto r = testing::run(receive(std::move(ch.second)));
    sender.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, round);
  }
}

}  // namespace
}  // namespace korva::rt
