#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connect/runtime/os_thread.hpp"
#include "connect/runtime/processors.hpp"
#include "connect/runtime/testing.hpp"

namespace korva::rt {
namespace {

TEST(Runtime, ProcessSettings) {
  Runtime& rt = runtime();
  EXPECT_GE(available_processors(), 1u);
  EXPECT_EQ(rt.worker_count(), available_processors());
  const BlockingPool::Settings& pool = rt.blocking_pool().settings();
  EXPECT_EQ(pool.max_threads, 512u);
  EXPECT_EQ(pool.idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(pool.stack_size, std::size_t{2} << 20);
  EXPECT_EQ(&runtime(), &rt);
}

Async<std::size_t> stack_size_here() { co_return detail::current_thread_stack_size(); }

// The C library may hand a thread a cached stack up to four times the size
// asked for; that the size asked for is applied exactly is checked with an
// uncached size in the blocking pool's tests.
TEST(Runtime, WorkerAndPoolThreadsHaveAtLeast2MiBStacks) {
  auto w = testing::run(spawn(stack_size_here()).join());
  ASSERT_TRUE(w.ok());
  EXPECT_GE(*w, std::size_t{2} << 20);
  EXPECT_GE(testing::run(run_blocking([] { return detail::current_thread_stack_size(); })), std::size_t{2} << 20);
}

Async<int> seven() { co_return 7; }

// The first use of the runtime must happen in a process that has not built
// it yet: the check runs in a fresh child process.
TEST(Runtime, ConcurrentFirstUseBuildsOneRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int n = 16;
        std::latch start(n);
        std::vector<Runtime*> seen(n, nullptr);
        std::vector<int> values(n, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &runtime();
            values[i] = block_on(seven());
          });
        }
        for (auto& t : threads) t.join();
        bool ok = true;
        for (int i = 0; i < n; ++i) ok = ok && seen[i] == seen[0] && values[i] == 7;
        ok = ok && seen[0]->worker_count() == available_processors();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// runtime() is built through built_once: a failed build is a fault of that
// call, and the next call tries again; concurrent first callers get one
// instance.
struct Flaky {
  static inline std::atomic<int> attempts{0};
  static int& get() {
    return detail::built_once([]() -> int* {
      if (attempts.fetch_add(1) == 0) throw std::runtime_error("building failed: no threads");
      return new int(5);
    });
  }
};

TEST(Runtime, FailedBuildIsRetriedByTheNextCall) {
  if (Flaky::attempts.load() != 0) GTEST_SKIP() << "checked once per process";
  EXPECT_THROW(Flaky::get(), std::runtime_error);
  EXPECT_EQ(Flaky::get(), 5);
  EXPECT_EQ(&Flaky::get(), &Flaky::get());
  EXPECT_EQ(Flaky::attempts.load(), 2);
}

struct Counted {
  static inline std::atomic<int> builds{0};
  static int& get() {
    return detail::built_once([]() -> int* {
      builds.fetch_add(1);
      return new int(9);
    });
  }
};

TEST(Runtime, ConcurrentFirstCallersShareOneBuild) {
  constexpr int n = 16;
  std::latch start(n);
  std::vector<int*> seen(n, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &Counted::get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counted::builds.load(), 1);
  for (int* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Processors, CpuMaxText) {
  struct Case {
    const char* text;
    std::optional<std::size_t> quota;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},   {"150000 100000", 2},
      {"50000 100000", 1},            {"100000 100000", 1},     {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"", std::nullopt},       {"garbage", std::nullopt},
      {"-5 100000", std::nullopt},    {"12x 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::parse_cpu_max(c.text), c.quota) << c.text;
}

TEST(Processors, UnifiedCgroupLine) {
  EXPECT_EQ(detail::parse_unified_cgroup("0::/user.slice/session-1.scope\n"), "/user.slice/session-1.scope");
  EXPECT_EQ(detail::parse_unified_cgroup("12:cpu,cpuacct:/x\n0::/\n"), "/");
  EXPECT_EQ(detail::parse_unified_cgroup("12:cpu,cpuacct:/x\n"), std::nullopt);
  EXPECT_EQ(detail::parse_unified_cgroup(""), std::nullopt);
}

}  // namespace
}  // namespace korva::rt
