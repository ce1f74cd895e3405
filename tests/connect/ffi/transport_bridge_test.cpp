// Host transports: every host outcome as the library sees it, the release
// of the host object, and receives that never hold every pool thread.
#include "connect/ffi/transport_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/ffi/exports.hpp"
#include "connect/ffi/facade.hpp"
#include "connect/ffi/value_codec.hpp"
#include "connect/runtime/runtime.hpp"
#include "connect/runtime/task.hpp"
#include "connect/runtime/testing.hpp"

namespace korva::ffi {
namespace {

using namespace std::chrono_literals;
namespace testing = rt::testing;

// A host transport written in the test, reached through a C table exactly
// as a host program's would be. The handle is the object's address.
struct Host {
  // What the host does for one call: fill the return slot and the status.
  std::function<void(const std::string& arg, ByteBuffer* ret, CallStatus* st)> send, recv, close;
  std::vector<std::string> sent;  // envelopes as received, in their encoding
  std::atomic<int> frees{0};
  std::atomic<int> calls{0};

  std::mutex m;
  std::condition_variable cv;
  void notify() {
    std::lock_guard l(m);
    cv.notify_all();
  }
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, pred);
  }
  std::uint64_t handle() {
    ++handed_out;
    return reinterpret_cast<std::uintptr_t>(this);
  }
  // Outside exported calls the library releases a host object on whichever
  // thread drops the last reference, possibly a pool thread after the
  // test's call has returned: the object must live until then.
  ~Host() {
    EXPECT_TRUE(wait_until([&] { return frees.load() == handed_out; })) << "host transport never released";
  }
  int handed_out = 0;  // each handle given to a proxy is released exactly once
};

// Outside exported calls (as here) a host object is released by the pool
// job or the thread that drops its last reference: true once the runtime's
// pool runs no job that could still hold one.
bool releases_settled() {
  return ffi_runtime().blocking_pool().wait_for(
      [](const rt::BlockingPool::Stats& s) { return s.idle == s.threads && s.queued == 0; }, 30s);
}

Host& host(std::uint64_t h) { return *reinterpret_cast<Host*>(static_cast<std::uintptr_t>(h)); }

void call(Host& h, const std::function<void(const std::string&, ByteBuffer*, CallStatus*)>& f, const std::string& arg,
          void* ret, CallStatus* st) {
  ++h.calls;
  if (f) f(arg, static_cast<ByteBuffer*>(ret), st);
  h.notify();
}

const TransportVTable kTable{
    [](std::uint64_t h) {
      // Counted under the lock: once the count lets ~Host finish, the host
      // object is not touched again.
      std::lock_guard l(host(h).m);
      ++host(h).frees;
      host(h).cv.notify_all();
    },
    [](std::uint64_t h) { return h; },
    [](std::uint64_t h, ByteBuffer envelope, void* ret, CallStatus* st) {
      OwnedBuffer owned(envelope);  // the host releases the argument
      {
        std::lock_guard l(host(h).m);
        host(h).sent.emplace_back(owned.view());
      }
      call(host(h), host(h).send, std::string(owned.view()), ret, st);
    },
    [](std::uint64_t h, ByteBuffer* ret, CallStatus* st) { call(host(h), host(h).recv, "", ret, st); },
    [](std::uint64_t h, void* ret, CallStatus* st) { call(host(h), host(h).close, "", ret, st); },
};

std::shared_ptr<ForeignCallbackTransport> transport(Host& h, rt::BlockingPool* pool = nullptr) {
  return std::make_shared<ForeignCallbackTransport>(std::make_shared<TransportProxy>(h.handle()), pool);
}

void error_status(CallStatus* st, std::int8_t code, const std::string& bytes) {
  st->code = code;
  st->error_buf = buffer_copy(bytes);
}
std::string encoded(const TransportError& e) { return write_error(e); }

class TransportBridge : public ::testing::Test {
 protected:
  void SetUp() override { install_callback_table(&kTable); }
};

TEST_F(TransportBridge, SendHandsOverTheMessageWithItsLength) {
  Host h;
  auto t = transport(h);
  ASSERT_TRUE(testing::run(t->send("")).ok());
  ASSERT_TRUE(testing::run(t->send("ab")).ok());
  EXPECT_EQ(h.sent, (std::vector<std::string>{std::string(4, '\0'), std::string("\0\0\0\2ab", 6)}));
}

TEST_F(TransportBridge, HostOutcomes) {
  struct Case {
    const char* what;
    std::function<void(const std::string&, ByteBuffer*, CallStatus*)> host;
    // Expected: the bytes, or an error (Closed, Io with exactly this text, or Io starting with it).
    std::optional<std::string> bytes;
    std::optional<TransportError> error;
    std::string io_prefix;
  };
  const std::vector<Case> cases = {
      {"bytes", [](auto&, ByteBuffer* r, CallStatus*) { *r = buffer_copy(write_whole<ty::Bytes>("msg")); }, "msg",
       std::nullopt, ""},
      {"empty return buffer", [](auto&, ByteBuffer*, CallStatus*) {}, std::nullopt, std::nullopt,
       "recv task failed: "},
      {"return buffer with bytes left", [](auto&, ByteBuffer* r, CallStatus*) { *r = buffer_copy(write_whole<ty::Bytes>("m") + "x"); },
       std::nullopt, std::nullopt, "recv task failed: "},
      {"Closed", [](auto&, ByteBuffer*, CallStatus* st) { error_status(st, 1, encoded(TransportError::closed())); },
       std::nullopt, TransportError::closed(), ""},
      {"Io", [](auto&, ByteBuffer*, CallStatus* st) { error_status(st, 1, encoded(TransportError::io("lost it"))); },
       std::nullopt, TransportError::io("lost it"), ""},
      {"unreadable error", [](auto&, ByteBuffer*, CallStatus* st) { error_status(st, 1, std::string("\0\0\0\7", 4)); },
       std::nullopt, std::nullopt, "recv task failed: "},
      {"status 2", [](auto&, ByteBuffer*, CallStatus* st) { error_status(st, 2, "host exploded"); }, std::nullopt,
       std::nullopt, "recv task failed: "},
      {"status 3", [](auto&, ByteBuffer*, CallStatus* st) { error_status(st, 3, ""); }, std::nullopt, std::nullopt,
       "recv task failed: "},
      // Buffers that break the convention: nothing is read past an allocation,
      // and an empty buffer with a pointer and capacity 0 releases nothing.
      {"return buffer longer than its capacity",
       [](auto&, ByteBuffer* r, CallStatus*) {
         *r = buffer_copy(write_whole<ty::Bytes>("m"));
         ++r->len;
       },
       std::nullopt, std::nullopt,
       "recv task failed: host recv returned an unreadable buffer: buffer length exceeds its capacity"},
      {"empty return buffer with a pointer and no capacity",
       [](auto&, ByteBuffer* r, CallStatus*) {
         alignas(16) static std::uint8_t storage[32];  // misaligned: free() would refuse it outright
         *r = ByteBuffer{0, 0, storage + 1};
       },
       std::nullopt, std::nullopt, "recv task failed: host recv returned an unreadable buffer: not enough bytes"},
      {"error buffer with a null pointer and a length",
       [](auto&, ByteBuffer*, CallStatus* st) {
         st->code = 2;
         st->error_buf = ByteBuffer{0, 9, nullptr};
       },
       std::nullopt, std::nullopt,
       "recv task failed: host recv returned an unreadable error buffer: null buffer with a non-zero capacity or "
       "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    h.recv = c.host;
    auto r = testing::run(transport(h)->recv());
    if (c.bytes) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.bytes);
    } else if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, TransportError::Io);
      EXPECT_EQ(r.error().message.rfind(c.io_prefix, 0), 0u) << r.error().message;
    }
  }
  // The host's own text reaches the failed-task message.
  Host h;
  h.send = [](auto&, ByteBuffer*, CallStatus* st) { error_status(st, 2, "host exploded"); };
  auto r = testing::run(transport(h)->send("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("send task failed: ", 0), 0u);
  EXPECT_NE(r.error().message.find("host exploded"), std::string::npos);
  h.close = [](auto&, ByteBuffer*, CallStatus* st) { error_status(st, 1, encoded(TransportError::closed())); };
  EXPECT_EQ(testing::run(transport(h)->close()).error(), TransportError::closed());
}

TEST_F(TransportBridge, WithoutATableEveryCallFailsAndTheReleaseIsReported) {
  // A pool of the test's own, so that the test can wait until no pool job
  // holds the transport any more.
  rt::BlockingPool pool({4, std::chrono::milliseconds(10'000), rt::detail::kThreadStackSize});
  Host h;
  auto t = transport(h, &pool);
  install_callback_table<TransportVTable>(nullptr);
  auto r = testing::run(t->recv());  // before the close, after which no receive calls the host
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("recv task failed: ", 0), 0u);
  const std::pair<const char*, Result<void, TransportError>> outcomes[] = {
      {"send task failed: ", testing::run(t->send("x"))},
      {"close task failed: ", testing::run(t->close())},
  };
  for (const auto& [prefix, r] : outcomes) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  }
  ASSERT_TRUE(pool.wait_for([](const rt::BlockingPool::Stats& s) { return s.idle == s.threads && s.queued == 0; }, 30s));

  ::testing::internal::CaptureStderr();
  t.reset();  // the last reference goes here, with no table to release through
  ASSERT_TRUE(releases_settled());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no callback table installed"), std::string::npos);
  EXPECT_EQ(h.frees, 0);
  EXPECT_EQ(h.calls, 0);
  h.handed_out = 0;  // never released: there was no table
}

// A table without a method slot fails that call with its name (the bridge's
// failed-task error), and one without a free slot reports the release it
// cannot make.
TEST_F(TransportBridge, NullSlotsFailTheirCallsByName) {
  rt::BlockingPool pool({4, std::chrono::milliseconds(10'000), rt::detail::kThreadStackSize});
  Host h;
  auto t = transport(h, &pool);
  static const TransportVTable holes{nullptr, nullptr, nullptr, nullptr, nullptr};
  install_callback_table(&holes);
  auto r = testing::run(t->recv());  // before the close (see above)
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TransportError::io("recv task failed: host table has no recv slot"));
  const std::pair<const char*, Result<void, TransportError>> outcomes[] = {
      {"send task failed: host table has no send slot", testing::run(t->send("x"))},
      {"close task failed: host table has no close slot", testing::run(t->close())},
  };
  for (const auto& [text, r] : outcomes) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TransportError::io(text));
  }
  ASSERT_TRUE(pool.wait_for([](const rt::BlockingPool::Stats& s) { return s.idle == s.threads && s.queued == 0; }, 30s));

  ::testing::internal::CaptureStderr();
  t.reset();
  ASSERT_TRUE(releases_settled());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("host table has no free slot to release host object"),
            std::string::npos);
  EXPECT_EQ(h.calls, 0);
  h.handed_out = 0;  // never released: the table had no free slot
}

TEST_F(TransportBridge, ANewTableServesTransportsHandedInEarlier) {
  Host h;
  auto t = transport(h);
  static std::atomic<int> second_table_sends{0};
  static const TransportVTable second{kTable.free, kTable.clone,
                                      [](std::uint64_t hd, ByteBuffer e, void* r, CallStatus* st) {
                                        ++second_table_sends;
                                        kTable.send(hd, e, r, st);
                                      },
                                      kTable.recv, kTable.close};
  second_table_sends = 0;  // the test may be repeated in one process
  install_callback_table(&second);
  ASSERT_TRUE(testing::run(t->send("x")).ok());
  EXPECT_EQ(second_table_sends, 1);
}

// A receive that the waiter gave up on keeps running; the host object is
// released exactly once, and only after that receive has returned.
TEST_F(TransportBridge, ReleaseComesAfterTheLastCallReturns) {
  Host h;
  testing::Gate gate;
  std::atomic<bool> recv_returned{false};
  h.recv = [&](auto&, ByteBuffer* r, CallStatus*) {
    gate.wait();
    *r = buffer_copy(write_whole<ty::Bytes>("late"));
    recv_returned = true;
  };
  {
    auto t = transport(h);
    auto r = rt::block_on(rt::with_timeout(20ms, t->recv()));
    EXPECT_FALSE(r.ok());  // gave up; the host call goes on
    ASSERT_TRUE(h.wait_until([&] { return h.calls.load() == 1; }));
  }
  EXPECT_EQ(h.frees, 0);
  gate.open();
  ASSERT_TRUE(h.wait_until([&] { return h.frees.load() == 1; })) << "never released";
  EXPECT_TRUE(recv_returned);
}

// The host's recv is called only for a receive that waits: never ahead of
// the next one, and never once the transport began to close (a receive
// then fails with Closed, and a send too, without a host call). The
// receiving thread goes back to the pool between receives.
TEST_F(TransportBridge, TheHostsRecvIsCalledOnlyForAWaitingReceiveAndNeverAfterClose) {
  rt::BlockingPool pool({4, std::chrono::milliseconds(10'000), rt::detail::kThreadStackSize});
  std::atomic<int> n{0};  // outlives the host, which outlives its last call
  Host h;
  h.recv = [&](auto&, ByteBuffer* r, CallStatus*) { *r = buffer_copy(write_whole<ty::Bytes>("m" + std::to_string(++n))); };
  auto t = transport(h, &pool);
  const auto settled = [&] {
    return pool.wait_for([](const rt::BlockingPool::Stats& s) { return s.idle == s.threads && s.queued == 0; }, 30s);
  };
  EXPECT_EQ(*testing::run(t->recv()), "m1");
  ASSERT_TRUE(settled());
  EXPECT_EQ(n, 1);  // nothing asked for ahead
  EXPECT_EQ(*testing::run(t->recv()), "m2");
  EXPECT_EQ(*testing::run(t->recv()), "m3");
  ASSERT_TRUE(settled());
  EXPECT_EQ(n, 3);
  ASSERT_TRUE(testing::run(t->close()).ok());
  const int calls = h.calls.load();
  EXPECT_EQ(testing::run(t->recv()).error(), TransportError::closed());
  EXPECT_EQ(testing::run(t->send("late")).error(), TransportError::closed());
  ASSERT_TRUE(testing::run(t->close()).ok());  // the first close's outcome; the host is not called again
  ASSERT_TRUE(settled());
  EXPECT_EQ(n, 3);
  EXPECT_EQ(h.calls.load(), calls);
}

// A receive that waits for its message takes its next step on the
// receiving thread (no worker is woken for it); the receive it starts from
// there waits for the same loop, which calls the host's recv one at a time.
rt::Async<bool> goes_on_where_received(std::shared_ptr<ForeignCallbackTransport> t,
                                       std::atomic<std::thread::id>* receiving) {
  bool here = true;
  for (int i = 0; i < 2; ++i) {
    auto op = t->recv();
    auto got = co_await std::move(op);
    if (!got.ok()) co_return false;
    here = here && std::this_thread::get_id() == receiving->load() && !rt::Runtime::on_worker_thread();
  }
  co_return here;
}

TEST_F(TransportBridge, AReceiveWokenByAMessageGoesOnOnTheReceivingThread) {
  rt::BlockingPool pool({4, std::chrono::milliseconds(10'000), rt::detail::kThreadStackSize});
  std::atomic<std::thread::id> receiving;
  std::atomic<int> in_recv{0};
  std::atomic<bool> overlapped{false};
  Host h;
  h.recv = [&](auto&, ByteBuffer* r, CallStatus*) {
    if (in_recv.fetch_add(1) != 0) overlapped = true;
    receiving = std::this_thread::get_id();
    std::this_thread::sleep_for(250ms);  // the receive waits when the message comes
    *r = buffer_copy(write_whole<ty::Bytes>("m"));
    in_recv.fetch_sub(1);
  };
  auto t = transport(h, &pool);
  auto here = testing::run(rt::spawn(goes_on_where_received(t, &receiving)).join());
  ASSERT_TRUE(here.ok());
  EXPECT_TRUE(*here);
  EXPECT_FALSE(overlapped.load());
}

// Receives that wait for messages never hold every thread of the pool's
// cap: the sends that would produce their messages still run.
TEST_F(TransportBridge, WaitingReceivesNeverStarveTheSendsBehindThem) {
  rt::BlockingPool pool({/*max_threads=*/2, std::chrono::milliseconds(10'000), rt::detail::kThreadStackSize});
  constexpr int kSessions = 4;
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> q;
    bool closed = false;
  };
  // What the host calls use outlives the hosts, which outlive their last
  // call: the receiving threads ask for a next message after the last one.
  std::vector<Queue> queues(kSessions);
  std::atomic<int> waiting{0};
  std::condition_variable waiting_cv;
  std::mutex waiting_m;
  std::vector<Host> hosts(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    Queue& q = queues[i];
    hosts[i].send = [&q](const std::string& arg, ByteBuffer*, CallStatus*) {
      std::lock_guard l(q.m);
      q.q.push_back(read_whole<ty::Bytes>(arg));
      q.cv.notify_all();
    };
    hosts[i].recv = [&](auto&, ByteBuffer* r, CallStatus* st) {
      {
        std::lock_guard l(waiting_m);
        ++waiting;
        waiting_cv.notify_all();
      }
      std::unique_lock l(q.m);
      q.cv.wait(l, [&] { return !q.q.empty() || q.closed; });
      if (q.q.empty()) return error_status(st, 1, encoded(TransportError::closed()));
      *r = buffer_copy(write_whole<ty::Bytes>(q.q.front()));
      q.q.pop_front();
    };
    // The receiving thread asks for the next message at once: closing ends
    // that receive.
    hosts[i].close = [&q](auto&, ByteBuffer*, CallStatus*) {
      std::lock_guard l(q.m);
      q.closed = true;
      q.cv.notify_all();
    };
  }
  std::vector<std::shared_ptr<ForeignCallbackTransport>> ts;
  std::vector<rt::Task<Result<std::string, TransportError>>> receives;
  for (int i = 0; i < kSessions; ++i) {
    ts.push_back(transport(hosts[i], &pool));
    receives.push_back(rt::spawn(ts.back()->recv()));
  }
  {
    std::unique_lock l(waiting_m);
    ASSERT_TRUE(waiting_cv.wait_for(l, 30s, [&] { return waiting.load() == kSessions; }))
        << "receives beyond the pool's cap never started";
  }
  for (int i = 0; i < kSessions; ++i) {
    auto sent = rt::block_on(rt::with_timeout(30s, ts[i]->send("m" + std::to_string(i))));
    ASSERT_TRUE(sent.ok()) << "a send starved behind waiting receives";
    ASSERT_TRUE(sent->ok());
  }
  for (int i = 0; i < kSessions; ++i) {
    auto r = testing::run(receives[i].join());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->ok());
    EXPECT_EQ(**r, "m" + std::to_string(i));
  }
  EXPECT_LE(pool.stats().threads, 2u);
  for (auto& t : ts) ASSERT_TRUE(testing::run(t->close()).ok());
}

}  // namespace
}  // namespace korva::ffi

namespace korva::ffi {
namespace {

// A host transport whose callbacks call the exported loopback ends, as a
// binding does to run the library without a network: each callback blocks
// its pool thread on the runtime.
TEST_F(TransportBridge, HostTransportsBackedByExportedLoopbackEnds) {
  Ref<LoopbackTransportPair> pair = exports::loopback_transport_pair();
  auto over = [](Host& h, Ref<LoopbackTransport> end) {
    auto shared = std::make_shared<Ref<LoopbackTransport>>(std::move(end));
    h.send = [shared](const std::string& arg, ByteBuffer*, CallStatus* st) {
      auto r = exports::loopbacktransport_send(shared->share(), read_whole<ty::Bytes>(arg));
      if (!r.ok()) error_status(st, 1, write_error(r.error()));
    };
    h.recv = [shared](auto&, ByteBuffer* ret, CallStatus* st) {
      auto r = exports::loopbacktransport_recv(shared->share());
      if (r.ok()) {
        *ret = buffer_copy(write_whole<ty::Bytes>(*r));
      } else {
        error_status(st, 1, write_error(r.error()));
      }
    };
    h.close = [shared](auto&, ByteBuffer*, CallStatus* st) {
      auto r = exports::loopbacktransport_close(shared->share());
      if (!r.ok()) error_status(st, 1, write_error(r.error()));
    };
  };
  Host a, b;
  over(a, exports::loopbacktransportpair_client(pair.share()));
  over(b, exports::loopbacktransportpair_server(pair.share()));
  auto ta = transport(a), tb = transport(b);

  auto waiting = rt::spawn(tb->recv());
  ASSERT_TRUE(testing::run(ta->send("hello")).ok());
  auto got = testing::run(waiting.join());
  ASSERT_TRUE(got.ok() && got->ok());
  EXPECT_EQ(**got, "hello");

  auto ended = rt::spawn(tb->recv());
  ASSERT_TRUE(testing::run(ta->close()).ok());
  auto closed = testing::run(ended.join());
  ASSERT_TRUE(closed.ok());
  ASSERT_FALSE(closed->ok());
  EXPECT_EQ(closed->error(), TransportError::closed());
  ta.reset();
  tb.reset();
}

}  // namespace
}  // namespace korva::ffi
