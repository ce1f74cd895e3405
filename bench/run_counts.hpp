// What a benchmark's calls cost the process besides time: context switches
// of every thread (getrusage; a voluntary switch is a thread going to sleep,
// so each stands for one later wake-up) and threads started. Include it in
// one file per benchmark program: it counts thread starts by wrapping
// pthread_create, for the library's threads as well as the program's.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>

namespace korva::bench {

inline std::atomic<std::uint64_t> g_threads_started{0};

struct RunCounts {
  long voluntary = 0;
  long involuntary = 0;
  std::uint64_t threads = 0;

  static RunCounts now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return RunCounts{u.ru_nvcsw, u.ru_nivcsw, g_threads_started.load()};
  }
  // Sets the counters per call of what happened since `start`.
  static void report(benchmark::State& state, const RunCounts& start, double calls) {
    const RunCounts end = now();
    if (calls <= 0) return;
    state.counters["switches_per_call"] =
        static_cast<double>(end.voluntary - start.voluntary + end.involuntary - start.involuntary) / calls;
    state.counters["wakeups_per_call"] = static_cast<double>(end.voluntary - start.voluntary) / calls;
    state.counters["threads_per_call"] = static_cast<double>(end.threads - start.threads) / calls;
  }
};

}  // namespace korva::bench

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  korva::bench::g_threads_started.fetch_add(1, std::memory_order_relaxed);
  return real(thread, attr, start, arg);
}
