#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connect/transport/loopback.hpp"
#include "connect/runtime/testing.hpp"

namespace korva::connect::remote {
namespace {

using namespace std::chrono_literals;
namespace testing = rt::testing;

using End = std::shared_ptr<Transport>;
using RecvResult = Result<Bytes, TransportError>;
using SendResult = Result<void, TransportError>;

SendResult send(const End& end, Bytes m) { return testing::run(end->send(std::move(m))); }
RecvResult recv(const End& end) { return testing::run(end->recv()); }
bool is_closed(const RecvResult& r) { return !r.ok() && r.error() == TransportError::closed(); }
bool is_closed(const SendResult& r) { return !r.ok() && r.error() == TransportError::closed(); }

// A receive that is still waiting after `limit` (used only to show that
// nothing arrives; it never synchronises anything).
rt::Async<bool> still_waiting(End end, std::chrono::milliseconds limit) {
  auto r = co_await rt::with_timeout(limit, end->recv());
  co_return !r.ok();
}

TEST(Loopback, MessagesArriveInSendingOrderAtTheOtherEndOnly) {
  auto [client, server] = loopback_transport_pair();
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(send(client, m).ok());
  for (const char* m : {"one", "two", "three"}) {
    auto r = recv(server);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, m);
  }
  EXPECT_TRUE(testing::run(still_waiting(client, 5ms)));  // the client's own sends are not for it
}

TEST(Loopback, BothDirectionsAreIndependent) {
  auto [client, server] = loopback_transport_pair();
  ASSERT_TRUE(send(client, "to server").ok());
  ASSERT_TRUE(send(server, "to client").ok());
  EXPECT_EQ(*recv(client), "to client");
  EXPECT_EQ(*recv(server), "to server");
}

TEST(Loopback, AnyBytesIncludingTheEmptyMessage) {
  auto [client, server] = loopback_transport_pair();
  const Bytes binary("\0\xff\x01{}\n", 6);
  ASSERT_TRUE(send(client, "").ok());
  ASSERT_TRUE(send(client, binary).ok());
  EXPECT_EQ(*recv(server), "");
  EXPECT_EQ(*recv(server), binary);
}

rt::Async<RecvResult> receive(End end) { co_return co_await end->recv(); }
rt::Async<RecvResult> await_op(rt::Async<RecvResult> op) { co_return co_await std::move(op); }

TEST(Loopback, WaitingReceiversAreServedInTheOrderTheyStartedWaiting) {
  auto [client, server] = loopback_transport_pair();
  std::vector<rt::Task<RecvResult>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(rt::spawn_now(receive(server)));  // each waits on return
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send(client, "m" + std::to_string(i)).ok());
  for (int i = 0; i < 4; ++i) {
    auto r = testing::run(waiting[static_cast<std::size_t>(i)].join());
    ASSERT_TRUE(r.ok() && r->ok());
    EXPECT_EQ(**r, "m" + std::to_string(i));
  }
}

TEST(Loopback, CloseFailsWaitingReceivesAndEverythingAfter) {
  auto [client, server] = loopback_transport_pair();
  rt::Task<RecvResult> waiting = rt::spawn_now(receive(client));
  ASSERT_TRUE(testing::run(server->close()).ok());
  auto w = testing::run(waiting.join());
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(is_closed(*w));
  EXPECT_TRUE(is_closed(send(client, "x")));
  EXPECT_TRUE(is_closed(send(server, "x")));
  EXPECT_TRUE(is_closed(recv(client)));
  EXPECT_TRUE(is_closed(recv(server)));
}

TEST(Loopback, QueuedMessagesAreGoneAfterClose) {
  auto [client, server] = loopback_transport_pair();
  ASSERT_TRUE(send(client, "never read").ok());
  ASSERT_TRUE(testing::run(client->close()).ok());
  EXPECT_TRUE(is_closed(recv(server)));
}

TEST(Loopback, CloseTwiceFromEitherEndSucceeds) {
  auto [client, server] = loopback_transport_pair();
  EXPECT_TRUE(testing::run(client->close()).ok());
  EXPECT_TRUE(testing::run(server->close()).ok());
  EXPECT_TRUE(testing::run(client->close()).ok());
  EXPECT_TRUE(is_closed(send(server, "x")));
}

TEST(Loopback, DroppingAnEndDoesNotClose) {
  auto [client, server] = loopback_transport_pair();
  ASSERT_TRUE(send(client, "before").ok());
  client.reset();
  EXPECT_EQ(*recv(server), "before");
  EXPECT_TRUE(testing::run(still_waiting(server, 5ms)));
  ASSERT_TRUE(send(server, "still open").ok());
}

TEST(Loopback, AnOperationOutlivesTheEndsItCameFrom) {
  auto [client, server] = loopback_transport_pair();
  rt::Async<RecvResult> pending = server->recv();
  rt::Async<SendResult> sending = client->send("late");
  client.reset();
  server.reset();
  EXPECT_TRUE(testing::run(std::move(sending)).ok());
  EXPECT_EQ(*testing::run(std::move(pending)), "late");
}

// A receiver that gave up its wait is skipped: the message goes to the next
// waiter, or to the queue, and is never lost while send reports success.
TEST(Loopback, AnAbandonedReceiverIsSkipped) {
  auto [client, server] = loopback_transport_pair();
  // Given up by a time-out: its wait was registered (the operation starts at
  // once) and is abandoned by the time with_timeout returns.
  auto timed_out = testing::run(rt::with_timeout(0ms, server->recv()));
  ASSERT_FALSE(timed_out.ok());
  // Given up by an abort, with a live waiter behind it.
  rt::Task<RecvResult> aborted = rt::spawn_now(receive(server));
  rt::Task<RecvResult> live = rt::spawn_now(receive(server));
  aborted.abort();
  EXPECT_FALSE(testing::run(aborted.join()).ok());

  ASSERT_TRUE(send(client, "first").ok());
  ASSERT_TRUE(send(client, "second").ok());
  auto l = testing::run(live.join());
  ASSERT_TRUE(l.ok() && l->ok());
  EXPECT_EQ(**l, "first");
  EXPECT_EQ(*recv(server), "second");
}

// Aborts racing sends: every message sent with success is received exactly
// once, in order, by a receiver that did not give up.
TEST(Loopback, AbortedReceivesRacingSendsLoseNothing) {
  for (int round = 0; round < 200; ++round) {
    auto [client, server] = loopback_transport_pair();
    rt::Task<RecvResult> doomed = rt::spawn(receive(server));
    std::latch go(2);
    std::thread sender([&, c = client] {
      go.arrive_and_wait();
      EXPECT_TRUE(send(c, "only").ok());
    });
    go.arrive_and_wait();
    doomed.abort();
    sender.join();
    auto d = testing::run(doomed.join());
    if (d.ok()) {
      // The receive got the message before the abort reached it.
      ASSERT_TRUE(d->ok());
      EXPECT_EQ(**d, "only");
      EXPECT_TRUE(testing::run(still_waiting(server, 0ms)));
    } else {
      EXPECT_EQ(d.error().kind, rt::JoinError::Aborted);
      EXPECT_EQ(*recv(server), "only");
    }
  }
}

// Receives starting while close runs on the same channel always end with
// Closed, never wait forever. Several receivers contend for the channel lock,
// so that a close often sets the flag while a receiver that already looked
// at it waits for the lock.
TEST(Loopback, ReceivesRacingCloseNeverHang) {
  constexpr int kReceivers = 6;
  for (int round = 0; round < 200; ++round) {
    auto [client, server] = loopback_transport_pair();
    std::latch go(kReceivers + 1);
    std::atomic<int> closed{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < kReceivers; ++i) {
      receivers.emplace_back([&, s = server] {
        go.arrive_and_wait();
        try {
          if (is_closed(recv(s))) closed.fetch_add(1);
        } catch (const std::runtime_error&) {
          // hung: counted as not closed
        }
      });
    }
    go.arrive_and_wait();
    (void)testing::run(client->close());
    for (auto& t : receivers) t.join();
    EXPECT_EQ(closed.load(), kReceivers);
  }
}

// Sends racing close: each either hands its message to a receiver that was
// waiting or fails with Closed, never "succeeded" with the message thrown
// away. While any receiver is still waiting when the close comes, every
// message sent with success must have reached a receiver. Several senders
// contend for the channel lock, so that a close often sets the flag while a
// sender that already looked at it waits for the lock.
TEST(Loopback, SendsRacingCloseDeliverOrFail) {
  constexpr int kSenders = 4, kWaiting = 64;
  for (int round = 0; round < 200; ++round) {
    auto [client, server] = loopback_transport_pair();
    std::vector<rt::Task<RecvResult>> waiting;
    for (int i = 0; i < kWaiting; ++i) waiting.push_back(rt::spawn_now(await_op(server->recv())));
    std::latch go(kSenders + 1);
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, c = client] {
        go.arrive_and_wait();
        for (int i = 0; i < kWaiting && rt::block_on(c->send("m")).ok(); ++i) sent.fetch_add(1);
      });
    }
    go.arrive_and_wait();
    (void)testing::run(server->close());
    for (auto& t : senders) t.join();
    int received = 0, closed = 0;
    for (auto& w : waiting) {
      auto r = testing::run(w.join());
      ASSERT_TRUE(r.ok());
      if (r->ok()) {
        ++received;
      } else {
        EXPECT_TRUE(is_closed(*r));
        ++closed;
      }
    }
    if (closed > 0) {
      ASSERT_EQ(received, sent.load()) << "a send succeeded but its message was lost, round " << round;
    }
    EXPECT_TRUE(is_closed(send(client, "after")));
  }
}

// Dropping both ends closes the connection: receives still waiting end with
// Closed (their tasks finish and release the connection), on either side.
TEST(Loopback, DroppingBothEndsEndsWaitingReceives) {
  auto [client, server] = loopback_transport_pair();
  std::vector<rt::Task<RecvResult>> waiting;
  for (int i = 0; i < 3; ++i) {  // each holds its receive, not the end
    waiting.push_back(rt::spawn_now(await_op(server->recv())));
    waiting.push_back(rt::spawn_now(await_op(client->recv())));
  }
  ASSERT_TRUE(send(client, "taken").ok());  // served to the first waiter
  client.reset();
  EXPECT_FALSE(waiting.back().is_finished());  // one end left: still open
  server.reset();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    auto r = testing::run(waiting[i].join());
    ASSERT_TRUE(r.ok());
    if (i == 0) {
      EXPECT_EQ(**r, "taken");
    } else {
      EXPECT_TRUE(is_closed(*r)) << i;
    }
  }
}

// Receives that gave up leave no trace: after many time-outs the channel
// still serves a live receiver first, and a queued message next.
TEST(Loopback, ManyAbandonedReceivesLeaveNoTrace) {
  auto [client, server] = loopback_transport_pair();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(testing::run(rt::with_timeout(0ms, server->recv())).ok());
  rt::Task<RecvResult> live = rt::spawn_now(receive(server));
  ASSERT_TRUE(send(client, "one").ok());
  ASSERT_TRUE(send(client, "two").ok());
  EXPECT_EQ(**testing::run(live.join()), "one");
  EXPECT_EQ(*recv(server), "two");
}

// Several sending threads and receiving tasks on one channel: every message
// arrives exactly once, and each sender's messages in its sending order.
rt::Async<std::vector<Bytes>> drain(End end, int count) {
  std::vector<Bytes> got;
  for (int i = 0; i < count; ++i) {
    auto r = co_await end->recv();
    if (!r.ok()) break;
    got.push_back(std::move(*r));
  }
  co_return got;
}

TEST(Loopback, ConcurrentSendersAndReceivers) {
  constexpr int kSenders = 4, kPerSender = 300, kReceivers = 3;
  auto [client, server] = loopback_transport_pair();
  std::vector<rt::Task<std::vector<Bytes>>> receivers;
  for (int r = 0; r < kReceivers; ++r) receivers.push_back(rt::spawn(drain(server, kSenders * kPerSender / kReceivers)));
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, c = client] {
      for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(send(c, std::to_string(s) + ":" + std::to_string(i)).ok());
    });
  }
  for (auto& t : senders) t.join();
  std::set<Bytes> all;
  for (auto& r : receivers) {
    auto got = testing::run(r.join());
    ASSERT_TRUE(got.ok());
    std::map<int, int> last;  // per sender, the last index this receiver saw
    for (const Bytes& m : *got) {
      EXPECT_TRUE(all.insert(m).second) << "twice: " << m;
      int s = std::stoi(m.substr(0, m.find(':')));
      int i = std::stoi(m.substr(m.find(':') + 1));
      auto it = last.find(s);
      if (it != last.end()) {
        EXPECT_LT(it->second, i);
      }
      last[s] = i;
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kSenders * kPerSender));
}

}  // namespace
}  // namespace korva::connect::remote
