// The runtime's hand-offs:
//   RoundTrip/ours: one message there and back between two tasks over a
//     loopback pair, beside RoundTrip/condition_variable, the same
//     ping-pong between two threads on a bare mutex and condition variable
//     (the cost of one cross-thread wake each way: the floor a thread-based
//     design would pay);
//   RunBlocking: a task awaiting a trivial job on the blocking pool;
//   BlockOn/ready: block_on of an operation that never waits, from a host
//     thread; BlockOn/worker_hop: block_on of an operation that waits for a
//     task on a worker (a wake each way between the host thread and a worker).
// Every round-trip benchmark runs kBatch round trips per iteration; the
// round_trip counter is the time of one.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/remote/loopback.hpp"
#include "connect/runtime/rt.hpp"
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
  for (auto _ : st) {
    auto r = rt::block_on(rt::spawn(blocking_jobs(kBatch)).join());
    if (!r.ok() || *r != kBatch) st.SkipWithError("run_blocking failed");
  }
  per_round_trip(st);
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

}  // namespace

// The benchmarking thread sleeps through most of these, so they are paced
// and timed by wall time.
BENCHMARK(round_trip_ours)->Name("RoundTrip/ours")->UseRealTime();
BENCHMARK(round_trip_condition_variable)->Name("RoundTrip/condition_variable")->UseRealTime();
BENCHMARK(run_blocking_round_trip)->Name("RunBlocking")->UseRealTime();
BENCHMARK(block_on_ready)->Name("BlockOn/ready")->UseRealTime();
BENCHMARK(block_on_worker_hop)->Name("BlockOn/worker_hop")->UseRealTime();

int main(int argc, char** argv) { return korva::bench::run_with_ratios(argc, argv); }
