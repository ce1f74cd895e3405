// What `close` waits for. When a close made on a host thread returns, no
// call into the connection's host objects runs or starts (but their
// release): a call that was already past the library's "still open" check
// is waited for. The cases time the close across the moment a call reaches
// the host: a large send (whose bytes are copied for the host on the way), a
// receive that the receiving thread starts right after a reply, and a tool
// call with large arguments. Every host callback records when it was
// entered, in the callback itself; a call entered after its connection's
// close returned is a fault, however late.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"

namespace korva::abi_test {
namespace {

using Clock = std::chrono::steady_clock;

// ----- entries, recorded by the callbacks ---------------------------------------

struct Entry {
  const char* method;
  uint64_t handle;
  Clock::time_point at;
  std::size_t bytes;  // a send's message size
};

std::mutex g_mutex;
std::vector<Entry> g_entries;
std::map<uint64_t, Clock::time_point> g_closed;  // handle -> when its connection's close returned

void record(const char* method, uint64_t handle, std::size_t bytes = 0) {
  const auto now = Clock::now();  // first: the moment the host was entered
  std::lock_guard lock(g_mutex);
  g_entries.push_back(Entry{method, handle, now, bytes});
}

void closed_now(std::initializer_list<uint64_t> handles) {
  const auto now = Clock::now();
  std::lock_guard lock(g_mutex);
  for (uint64_t h : handles) g_closed.emplace(h, now);  // the first close of each counts
}

// The first entry of `method` into `handle` (of at least `min_bytes`), if any.
std::optional<Clock::time_point> first_entry(const char* method, uint64_t handle, std::size_t min_bytes = 0) {
  std::lock_guard lock(g_mutex);
  for (const Entry& e : g_entries) {
    if (e.handle == handle && std::string_view(e.method) == method && e.bytes >= min_bytes) return e.at;
  }
  return std::nullopt;
}

// Every entry after its connection's close returned, described.
std::vector<std::string> late_entries() {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> late;
  for (const Entry& e : g_entries) {
    auto it = g_closed.find(e.handle);
    if (it == g_closed.end() || e.at <= it->second) continue;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.at - it->second).count();
    late.push_back(std::string(e.method) + " of " + std::to_string(e.handle) + " entered " + std::to_string(us) +
                   " us after close returned");
  }
  return late;
}

void forget_entries() {
  std::lock_guard lock(g_mutex);
  g_entries.clear();
  g_closed.clear();
}

void timed_send(uint64_t h, Buffer e, void* r, Status* st) {
  record("send", h, static_cast<std::size_t>(e.len));
  transport_send(h, e, r, st);
}
void timed_recv(uint64_t h, Buffer* out, Status* st) {
  record("recv", h);
  transport_recv(h, out, st);
}
void timed_handle(uint64_t h, Buffer a, Buffer* out, Status* st) {
  record("handle", h);
  tool_handle(h, a, out, st);
}
const KorvaConnectTransportVTable kTimedTransport{transport_free, host_clone, timed_send, timed_recv, transport_close};
const KorvaConnectToolHandlerVTable kTimedTool{tool_free, host_clone, timed_handle};

// Installs the timing tables (a session's open installs the plain ones).
void install_timed_tables() {
  KC(korva_connect_fn_init_callback_vtable_transport)(&kTimedTransport);
  KC(korva_connect_fn_init_callback_vtable_toolhandler)(&kTimedTool);
}

// Forgets the entries of earlier tests, and puts the plain tables back after.
struct TimedTables {
  TimedTables() { forget_entries(); }
  ~TimedTables() { install_tables(); }
};

// Runs `body` with a deadline of its own: a close that waits for good fails
// the test with a message (and ends the process, whose threads are stuck).
void within(std::chrono::seconds limit, const char* what, const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end within %lld s: a close waits for good\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    _exit(1);
  }
  done.get();
}

#ifdef KORVA_ABI_SANITIZED
constexpr int kRuns = 20;  // the fault shows in the release build; here the sanitizers watch the paths
#else
constexpr int kRuns = 150;
#endif

void close_adapter(Session& s) {
  Status st = ok_status();
  KC(korva_connect_fn_method_remoteadapterffi_close)(s.adapter.use(), &st);
  closed_now({s.transports.ha});
}
void close_responder(Session& s, uint64_t tool_handle) {
  Status st = ok_status();
  KC(korva_connect_fn_method_connectresponderffi_close)(s.responder.use(), &st);
  closed_now({s.transports.hb, tool_handle});
}

constexpr std::size_t kBigSend = 2u << 20;
const std::string kBig = "{\"blob\":\"" + std::string(kBigSend, 'x') + "\"}";

// One session with an answering tool on the responder; `close_at(s, tool,
// started)` runs on this thread while another thread calls the tool with
// `args` from the dialer. Every host object has been released on return.
template <class CloseAt>
void one_run(const std::string& args, CloseAt close_at) {
  Session s;
  const uint64_t answer = tool([](const std::string&, Buffer* out, Status*) { answer_text(out, "{}"); });
  s.open(std::nullopt, [&](const Obj& r) { register_on(r, true, kEcho, answer); });
  install_timed_tables();
  const auto started = Clock::now();
  std::thread caller([&] { (void)invoke_on_adapter(s.adapter, kEcho, args); });
  close_at(s, answer, started);
  caller.join();
  close_responder(s, answer);
  s.close_all();
}

std::optional<Clock::time_point> closed_at(uint64_t handle) {
  std::lock_guard lock(g_mutex);
  auto it = g_closed.find(handle);
  if (it == g_closed.end()) return std::nullopt;
  return it->second;
}

// Closes the dialer (`responder` false) or the responder while the dialer
// calls the tool with large arguments, timed across the moment that call
// reaches the host's `method` (of the dialer's transport, or of the tool).
// A close that returned before the host was entered moves the next one
// later, one that returned after moves it earlier: the closes gather at
// that moment, where the call passes the library's last look at the
// connection (a 2 MiB copy later, it enters the host).
void close_across(const char* method, std::size_t min_bytes, bool responder) {
  const auto target = [&](Session& s, uint64_t tool_handle) { return responder ? tool_handle : s.transports.ha; };
  std::chrono::nanoseconds delay{};
  one_run(kBig, [&](Session& s, uint64_t tool_handle, Clock::time_point started) {
    const uint64_t h = target(s, tool_handle);
    ASSERT_TRUE(becomes([&] { return first_entry(method, h, min_bytes) ? "entered" : "not yet"; }, "entered", 60s));
    delay = *first_entry(method, h, min_bytes) - started;
  });
  const std::chrono::nanoseconds step = std::max<std::chrono::nanoseconds>(delay / 60, 50us);
  for (int i = 0; i < kRuns; ++i) {
    uint64_t h = 0;
    one_run(kBig, [&](Session& s, uint64_t tool_handle, Clock::time_point started) {
      h = target(s, tool_handle);
      std::this_thread::sleep_until(started + delay);
      if (responder) {
        close_responder(s, tool_handle);
      } else {
        close_adapter(s);
      }
    });
    const auto entered = first_entry(method, h, min_bytes);
    if (!entered) {
      delay += step;
    } else if (*entered <= *closed_at(h)) {
      delay -= std::min(step, delay);
    }
  }
}

TEST(Close, NoHostCallStartsAfterCloseReturnedWhenCloseMeetsALargeSend) {
  const TimedTables tables;
  within(600s, "the send case", [] { close_across("send", kBigSend, false); });
  const auto late = late_entries();
  EXPECT_TRUE(late.empty()) << late.size() << " late calls, the first: " << late.front();
}

TEST(Close, NoHostCallStartsAfterCloseReturnedWhenCloseMeetsTheNextReceive) {
  const TimedTables tables;
  within(600s, "the receive case", [] {
    for (int i = 0; i < kRuns * 4; ++i) {
      Session s;
      const uint64_t answer = tool([](const std::string&, Buffer* out, Status*) { answer_text(out, "{}"); });
      s.open(std::nullopt, [&](const Obj& r) { register_on(r, true, kEcho, answer); });
      install_timed_tables();
      // The reply wakes this thread while the receiving thread goes on to
      // ask the host for the next message: the close meets that receive.
      (void)invoke_on_adapter(s.adapter, kEcho, "{}");
      const auto spin_until = Clock::now() + std::chrono::microseconds(i % 40);
      while (Clock::now() < spin_until) {
      }
      close_adapter(s);
      close_responder(s, answer);
      s.close_all();
    }
  });
  const auto late = late_entries();
  EXPECT_TRUE(late.empty()) << late.size() << " late calls, the first: " << late.front();
}

TEST(Close, NoHostCallStartsAfterCloseReturnedWhenCloseMeetsAToolCall) {
  const TimedTables tables;
  within(600s, "the tool case", [] { close_across("handle", 0, true); });
  const auto late = late_entries();
  EXPECT_TRUE(late.empty()) << late.size() << " late calls, the first: " << late.front();
}

// Two calls of a tool, each closing its own responder from inside the
// handler while the other runs: neither close waits for the other's
// callback (each waits for the transport's close only), so both return.
TEST(Close, TwoCallbacksThatCloseTheirConnectionAtOnceDoNotWaitForEachOther) {
  within(60s, "two closing callbacks", [] {
    Session s;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    std::vector<uint64_t> clones;
    std::atomic<int> closed{0};
    const uint64_t closing = tool([&](const std::string&, Buffer* out, Status*) {
      uint64_t mine = 0;
      {
        std::unique_lock lock(m);
        mine = clones.at(static_cast<std::size_t>(inside++));
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return inside == 2; });
      }
      Status st = ok_status();
      KC(korva_connect_fn_method_connectresponderffi_close)(mine, &st);
      ++closed;
      answer_text(out, "{}");
    });
    s.open(std::nullopt, [&](const Obj& r) { register_on(r, true, kEcho, closing); });
    clones = {s.responder.use(), s.responder.use()};
    std::thread first([&] { (void)invoke_on_adapter(s.adapter, kEcho, "{}"); });
    std::thread second([&] { (void)invoke_on_adapter(s.adapter, kEcho, "{}"); });
    first.join();
    second.join();
    EXPECT_EQ(responder_state(s.responder), "Closed");
    s.close_all();
    EXPECT_EQ(closed.load(), 2) << "a handler's close did not return";
    EXPECT_TRUE(Hosts::get().violations().empty()) << ::testing::PrintToString(Hosts::get().violations());
  });
}

}  // namespace
}  // namespace korva::abi_test
