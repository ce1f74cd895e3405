// The runtime's hand-offs:
//   RoundTrip/ours: one message there and back between two tasks over a
//     loopback pair, beside RoundTrip/condition_variable, the same
//     ping-pong between two threads on a bare mutex and condition variable
//     (the cost of one cross-thread wake each way: the floor a thread-based
//     design would pay);
//   RunBlocking: a task awaiting a trivial job on the blocking pool;
//   RunBlocking/receive_beside_send: a long-waiting job (as a host
//     transport's receive is) submitted while the job that feeds it is
//     queued for a woken pool thread, then awaited;
//   BlockOn/ready: block_on of an operation that never waits, from a host
//     thread; BlockOn/worker_hop: block_on of an operation that waits for a
//     task on a worker (a wake each way between the host thread and a worker);
//   SlotDelay: how long a task woken into a busy worker's slot waits while
//     its waker keeps the worker 500 us (p50, p90, p99; another worker takes it);
//   TrickleCpu: the process's CPU while one task wakes every 1, 5 or 20 ms
//     for 3 s, alone or handing a message to a partner task on each wake;
//   LoneTimer: thread sleeps (voluntary switches) per 500 us timer awaited
//     from a host thread.
// Every round-trip benchmark runs kBatch round trips per iteration; the
// round_trip counter is the time of one. The blocking-pool benchmarks also
// report threads started and context switches per round trip.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/transport/loopback.hpp"
#include "connect/runtime/rt.hpp"
#include "run_counts.hpp"
#include "ratio_reporter.hpp"

namespace {

using korva::connect::remote::Bytes;
using korva::connect::remote::loopback_transport_pair;
using korva::connect::remote::Transport;
namespace rt = korva::rt;

constexpr int kBatch = 1000;

void per_round_trip(benchmark::State& st) {
  st.counters["round_trip"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Answers every message with the same bytes until the connection closes.
rt::Async<void> echo(std::shared_ptr<Transport> end) {
  for (;;) {
    auto m = co_await end->recv();
    if (!m.ok()) co_return;
    if (!(co_await end->send(std::move(*m))).ok()) co_return;
  }
}

rt::Async<long> ping(std::shared_ptr<Transport> end, int n) {
  long bytes = 0;
  for (int i = 0; i < n; ++i) {
    if (!(co_await end->send(Bytes("ping"))).ok()) co_return -1;
    auto m = co_await end->recv();
    if (!m.ok()) co_return -1;
    bytes += static_cast<long>(m->size());
  }
  co_return bytes;
}

void round_trip_ours(benchmark::State& st) {
  auto [client, server] = loopback_transport_pair();
  rt::Task<void> echoer = rt::spawn(echo(server));
  for (auto _ : st) {
    auto r = rt::block_on(rt::spawn(ping(client, kBatch)).join());
    if (!r.ok() || *r != 4L * kBatch) st.SkipWithError("round trip failed");
  }
  (void)rt::block_on(client->close());
  (void)rt::block_on(echoer.join());
  per_round_trip(st);
}

void round_trip_condition_variable(benchmark::State& st) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 1: the partner's turn
  bool stop = false;
  std::thread partner([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 0;
      lock.unlock();
      cv.notify_one();
      lock.lock();
    }
  });
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) {
      std::unique_lock lock(m);
      turn = 1;
      lock.unlock();
      cv.notify_one();
      lock.lock();
      cv.wait(lock, [&] { return turn == 0; });
    }
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_one();
  partner.join();
  per_round_trip(st);
}

rt::Async<long> blocking_jobs(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) sum += co_await rt::run_blocking([] { return 1L; });
  co_return sum;
}

void run_blocking_round_trip(benchmark::State& st) {
  const korva::bench::RunCounts start = korva::bench::RunCounts::now();
  for (auto _ : st) {
    auto r = rt::block_on(rt::spawn(blocking_jobs(kBatch)).join());
    if (!r.ok() || *r != kBatch) st.SkipWithError("run_blocking failed");
  }
  per_round_trip(st);
  korva::bench::RunCounts::report(st, start, static_cast<double>(st.iterations()) * kBatch);
}

// One slot that a sending job fills and a receiving job waits for.
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  bool full = false;
};

rt::Async<long> receives_beside_sends(std::shared_ptr<Mailbox> box, int n) {
  long got = 0;
  for (int i = 0; i < n; ++i) {
    auto send = rt::run_blocking([box] {
      std::lock_guard lock(box->m);
      box->full = true;
      box->cv.notify_one();
    });
    auto sent = rt::spawn(std::move(send));
    auto receive = rt::run_blocking_keeping_free(rt::runtime().blocking_pool(), 1, [box] {
      std::unique_lock lock(box->m);
      box->cv.wait(lock, [&] { return box->full; });
      box->full = false;
      return 1L;
    });
    got += co_await std::move(receive);
    (void)co_await sent.join();
  }
  co_return got;
}

void receive_beside_send(benchmark::State& st) {
  auto box = std::make_shared<Mailbox>();
  (void)rt::block_on(rt::spawn(receives_beside_sends(box, 10)).join());  // the pool's threads exist
  const korva::bench::RunCounts start = korva::bench::RunCounts::now();
  for (auto _ : st) {
    auto r = rt::block_on(rt::spawn(receives_beside_sends(box, kBatch)).join());
    if (!r.ok() || *r != kBatch) st.SkipWithError("receive failed");
  }
  per_round_trip(st);
  korva::bench::RunCounts::report(st, start, static_cast<double>(st.iterations()) * kBatch);
}

rt::Async<int> ready() { co_return 1; }
rt::Async<int> one_hop() {
  auto r = co_await rt::spawn(ready()).join();
  co_return r.ok() ? *r : -1;
}

void block_on_ready(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(rt::block_on(ready()));
}

void block_on_worker_hop(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(rt::block_on(one_hop()));
}

rt::Async<long> timed_ready_batch(bool bounded) {
  long sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    if (bounded) {
      auto r = co_await rt::with_timeout(std::chrono::seconds(5), ready());
      sum += r.ok() ? *r : 0;
    } else {
      sum += co_await ready();
    }
  }
  co_return sum;
}

void with_timeout_ready(benchmark::State& st, bool bounded) {
  for (auto _ : st) {
    if (rt::block_on(timed_ready_batch(bounded)) != kBatch) st.SkipWithError("with_timeout failed");
  }
  st.counters["per_await"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void timer_arm_and_disarm(benchmark::State& st) {
  (void)rt::runtime();
  for (auto _ : st) {
    rt::detail::Timer t(rt::Clock::now() + std::chrono::seconds(5), [] {});
    benchmark::DoNotOptimize(t.cancel());
  }
}

constexpr int kTimedOutRecvs = 100'000;

rt::Async<bool> time_out_recv(std::shared_ptr<Transport> end) {
  auto r = co_await rt::with_timeout(std::chrono::milliseconds(1), end->recv());
  co_return !r.ok();
}

void send_after_timed_out_recvs(benchmark::State& st, bool on_this_channel) {
  for (auto _ : st) {
    auto [client, server] = loopback_transport_pair();
    auto elsewhere = loopback_transport_pair();
    std::shared_ptr<Transport> timed_out_on = on_this_channel ? server : elsewhere.second;
    std::vector<rt::Task<bool>> waits;
    waits.reserve(kTimedOutRecvs);
    for (int i = 0; i < kTimedOutRecvs; ++i) waits.push_back(rt::spawn_now(time_out_recv(timed_out_on)));
    for (auto& w : waits) {
      auto r = rt::block_on(w.join());
      if (!r.ok() || !*r) st.SkipWithError("a receive did not time out");
    }
    waits.clear();
    const auto start = std::chrono::steady_clock::now();
    auto sent = rt::block_on(client->send("after"));
    const auto end = std::chrono::steady_clock::now();
    if (!sent.ok()) st.SkipWithError("send failed");
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    auto got = rt::block_on(server->recv());
    if (!got.ok() || *got != "after") st.SkipWithError("the message was not received");
  }
}

// One session's watchdog pattern: every 10 ms a wait bounded by a 5 s
// time-out; records how late each wait woke.
rt::Async<std::vector<double>> session(std::chrono::steady_clock::time_point until) {
  std::vector<double> late_us;
  const auto step = std::chrono::milliseconds(10);
  auto next = std::chrono::steady_clock::now() + step;
  while (next < until) {
    auto r = co_await rt::with_timeout(std::chrono::seconds(5), rt::sleep_until(next));
    const auto woke = std::chrono::steady_clock::now();
    if (!r.ok()) co_return std::vector<double>();
    late_us.push_back(std::chrono::duration<double, std::micro>(woke - next).count());
    next += step;
  }
  co_return late_us;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void watchdogs(benchmark::State& st) {
  constexpr int kSessions = 100;
  for (auto _ : st) {
    (void)rt::runtime();
    const double cpu0 = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(2);
    std::vector<rt::Task<std::vector<double>>> sessions;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(rt::spawn(session(until)));
    std::vector<double> late;
    for (auto& s : sessions) {
      auto r = rt::block_on(s.join());
      if (!r.ok() || r->empty()) st.SkipWithError("a session failed");
      if (r.ok()) late.insert(late.end(), r->begin(), r->end());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu0;  // the benchmark thread sleeps in block_on meanwhile
    st.SetIterationTime(wall);
    if (late.empty()) continue;
    std::sort(late.begin(), late.end());
    double sum = 0;
    for (double l : late) sum += l;
    st.counters["armed_per_s"] = static_cast<double>(late.size()) / wall;
    st.counters["late_mean_us"] = sum / static_cast<double>(late.size());
    st.counters["late_p99_us"] = late[late.size() * 99 / 100];
    st.counters["late_max_us"] = late.back();
    st.counters["cpu_cores"] = cpu / wall;
    st.counters["cpu_us_per_timer"] = cpu * 1e6 / static_cast<double>(late.size());
  }
}

}  // namespace

// The benchmarking thread sleeps through most of these, so they are paced
// and timed by wall time.
BENCHMARK(round_trip_ours)->Name("RoundTrip/ours")->UseRealTime();
BENCHMARK(round_trip_condition_variable)->Name("RoundTrip/condition_variable")->UseRealTime();
BENCHMARK(run_blocking_round_trip)->Name("RunBlocking")->UseRealTime();
BENCHMARK(receive_beside_send)->Name("RunBlocking/receive_beside_send")->UseRealTime();
BENCHMARK(block_on_ready)->Name("BlockOn/ready")->UseRealTime();
BENCHMARK(block_on_worker_hop)->Name("BlockOn/worker_hop")->UseRealTime();
BENCHMARK_CAPTURE(with_timeout_ready, ours, true)->Name("WithTimeout/ours")->UseRealTime();
BENCHMARK_CAPTURE(with_timeout_ready, plain, false)->Name("WithTimeout/plain_await")->UseRealTime();
BENCHMARK(timer_arm_and_disarm)->Name("Timer/arm_and_disarm");
BENCHMARK_CAPTURE(send_after_timed_out_recvs, ours, true)
    ->Name("SendAfterTimedOutRecvs/ours")
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(send_after_timed_out_recvs, elsewhere, false)
    ->Name("SendAfterTimedOutRecvs/elsewhere")
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(watchdogs)->Name("Watchdogs")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

namespace {

// ----- wake-ups -------------------------------------------------------------

// A task woken into the slot of a worker whose waker then keeps it for
// 500 us: how long until the woken task runs (another worker takes it). The
// waker is one task on the workers that, every round, starts the task to
// wake, sleeps 1 ms (the workers go idle), then wakes it and runs on.
rt::Async<double> woken_after_us(rt::OneshotReceiver<std::chrono::steady_clock::time_point> rx) {
  auto sent = co_await rx.recv();
  if (!sent.ok()) co_return -1.0;
  co_return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - *sent).count();
}

rt::Async<std::vector<double>> wake_and_keep_the_worker(int rounds) {
  std::vector<double> delays;
  for (int i = 0; i < rounds; ++i) {
    auto ch = rt::oneshot<std::chrono::steady_clock::time_point>();
    rt::Task<double> woken = rt::spawn(woken_after_us(std::move(ch.second)));
    co_await rt::sleep_for(std::chrono::milliseconds(1));
    (void)ch.first.send(std::chrono::steady_clock::now());
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
    while (std::chrono::steady_clock::now() < until) {
    }
    auto d = co_await woken.join();
    if (!d.ok() || *d < 0) co_return std::vector<double>();
    delays.push_back(*d);
  }
  co_return delays;
}

void slot_delay(benchmark::State& st) {
  constexpr int kHandOffs = 400;
  for (auto _ : st) {
    auto r = rt::block_on(rt::spawn(wake_and_keep_the_worker(kHandOffs)).join());
    if (!r.ok() || r->size() != static_cast<std::size_t>(kHandOffs)) {
      st.SkipWithError("hand-off failed");
      return;
    }
    std::vector<double> delays = std::move(*r);
    std::sort(delays.begin(), delays.end());
    st.counters["p50_us"] = delays[delays.size() / 2];
    st.counters["p90_us"] = delays[delays.size() * 9 / 10];
    st.counters["p99_us"] = delays[delays.size() * 99 / 100];
    st.counters["over_400us"] =
        static_cast<double>(delays.end() - std::upper_bound(delays.begin(), delays.end(), 400.0)) / kHandOffs;
  }
  st.counters["workers"] = static_cast<double>(rt::runtime().worker_count());
}

// One task that wakes every `period` (a timer) for `seconds`, beside one
// that also hands a message to a partner task and awaits its answer on each
// wake (work that trickles in): the process's CPU per wall second.
rt::Async<void> partner(rt::OneshotReceiver<rt::OneshotSender<int>> rx) {
  auto back = co_await rx.recv();
  if (back.ok()) (void)back->send(1);
}

rt::Async<int> tick(std::chrono::microseconds period, std::chrono::steady_clock::time_point until, bool hand_off) {
  int n = 0;
  auto next = std::chrono::steady_clock::now() + period;
  while (next < until) {
    co_await rt::sleep_until(next);
    if (hand_off) {
      auto there = rt::oneshot<rt::OneshotSender<int>>();
      auto back = rt::oneshot<int>();
      rt::Task<void> p = rt::spawn(partner(std::move(there.second)));
      (void)there.first.send(std::move(back.first));
      (void)co_await back.second.recv();
    }
    ++n;
    next += period;
  }
  co_return n;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void trickle_cpu(benchmark::State& st, bool hand_off) {
  const auto period = std::chrono::microseconds(st.range(0));
  (void)rt::runtime();
  for (auto _ : st) {
    const double cpu0 = process_cpu_seconds();
    const korva::bench::RunCounts counts = korva::bench::RunCounts::now();
    const auto start = std::chrono::steady_clock::now();
    auto n = rt::block_on(rt::spawn(tick(period, start + std::chrono::seconds(3), hand_off)).join());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu0;  // the benchmark thread sleeps in block_on meanwhile
    st.SetIterationTime(wall);
    if (!n.ok() || *n == 0) {
      st.SkipWithError("the ticking task failed");
      return;
    }
    st.counters["cpu_percent"] = 100.0 * cpu / wall;
    st.counters["cpu_us_per_wake"] = cpu * 1e6 / *n;
    korva::bench::RunCounts::report(st, counts, static_cast<double>(*n));
  }
}

// block_on(sleep_for(500 us)) from a host thread, one after another: thread
// sleeps (voluntary switches of every thread) per timer.
void lone_timer(benchmark::State& st) {
  (void)rt::runtime();
  rt::block_on(rt::sleep_for(std::chrono::milliseconds(5)));  // the workers are asleep
  const korva::bench::RunCounts start = korva::bench::RunCounts::now();
  for (auto _ : st) rt::block_on(rt::sleep_for(std::chrono::microseconds(500)));
  korva::bench::RunCounts::report(st, start, static_cast<double>(st.iterations()));
}

}  // namespace

// The wake-up benchmarks: run each with KORVA_RT_WORKERS set to the worker
// count to measure (2, 4, 8).
BENCHMARK(slot_delay)->Name("SlotDelay/waker_keeps_500us")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trickle_cpu, alone, false)
    ->Name("TrickleCpu/alone")
    ->Arg(1000)->Arg(5000)->Arg(20000)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trickle_cpu, hand_off, true)
    ->Name("TrickleCpu/hand_off")
    ->Arg(1000)->Arg(5000)->Arg(20000)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(lone_timer)->Name("LoneTimer/500us")->Iterations(2000)->UseRealTime();

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
