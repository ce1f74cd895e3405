// What a benchmark's calls cost the process in threads and context switches,
// as counters per call:
//   threads_per_call: threads started (every pthread_create in the process,
//     the shared library's included: this header defines pthread_create in
//     the benchmark program, which forwards to the C library's);
//   switches_per_call: voluntary context switches of every thread of the
//     process (getrusage): a thread that sleeps to wait for another, the
//     cost of a hand-off; preempted_per_call: involuntary ones, which
//     mostly measure the machine's load.
// Include it in one file of a benchmark program.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>

namespace korva::bench {

inline std::atomic<std::uint64_t> g_threads_started{0};

// Counts around a benchmark's loop; report() sets the counters.
class ProcessCounters {
 public:
  ProcessCounters() : threads_(g_threads_started.load()) { switches(switches_, preempted_); }
  // `calls`: the calls the loop made.
  void report(benchmark::State& st, double calls) const {
    if (calls <= 0) return;
    std::uint64_t switched = 0, preempted = 0;
    switches(switched, preempted);
    st.counters["threads_per_call"] = static_cast<double>(g_threads_started.load() - threads_) / calls;
    st.counters["switches_per_call"] = static_cast<double>(switched - switches_) / calls;
    st.counters["preempted_per_call"] = static_cast<double>(preempted - preempted_) / calls;
  }

 private:
  static void switches(std::uint64_t& voluntary, std::uint64_t& involuntary) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    voluntary = static_cast<std::uint64_t>(u.ru_nvcsw);
    involuntary = static_cast<std::uint64_t>(u.ru_nivcsw);
  }
  std::uint64_t threads_;
  std::uint64_t switches_ = 0;
  std::uint64_t preempted_ = 0;
};

}  // namespace korva::bench

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  korva::bench::g_threads_started.fetch_add(1, std::memory_order_relaxed);
  return real(thread, attr, start, arg);
}
