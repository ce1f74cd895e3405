#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  EXPECT_EQ(rt.worker_count(), Runtime::process_settings().workers);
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
        ok = ok && seen[0]->worker_count() == Runtime::process_settings().workers;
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

TEST(Runtime, WorkerCountOverrideText) {
  struct Case {
    const char* text;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"1", 1},          {"3", 3},          {"1024", 1024},   {"0", std::nullopt}, {"1025", std::nullopt},
      {"", std::nullopt}, {"four", std::nullopt}, {"4x", std::nullopt}, {" 4", std::nullopt}, {"-1", std::nullopt},
      {"+4", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::parse_worker_count(c.text), c.count) << c.text;
}

// The override is read when the runtime is built, so each case runs in a
// fresh child process.
TEST(Runtime, WorkerCountOverride) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv(kWorkersVariable, "3", 1);
        std::_Exit(runtime().worker_count() == 3 && block_on(seven()) == 7 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::setenv(kWorkersVariable, "0", 1);
        std::_Exit(runtime().worker_count() == available_processors() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ignoring KORVA_RT_WORKERS=\"0\": not a worker count from 1 to 1024");
}

// A task woken from a worker that then runs on for a long time does not wait
// behind it while another worker is idle.
Async<void> wake_then_run_on(OneshotSender<Clock::time_point> tx, std::chrono::milliseconds busy) {
  const auto until = Clock::now() + busy;
  (void)tx.send(Clock::now());
  while (Clock::now() < until) {
  }
  co_return;
}

Async<Clock::duration> woken_after(OneshotReceiver<Clock::time_point> rx) {
  auto sent = co_await rx.recv();
  co_return sent.ok() ? Clock::now() - *sent : Clock::duration::max();
}

TEST(Runtime, AWokenTaskDoesNotWaitBehindItsWakerWhileAWorkerIsIdle) {
  if (runtime().worker_count() < 2) GTEST_SKIP() << "needs two workers";
  constexpr auto kBusy = std::chrono::milliseconds(100);
  for (int round = 0; round < 3; ++round) {
    auto ch = oneshot<Clock::time_point>();
    Task<Clock::duration> woken = spawn_now(woken_after(std::move(ch.second)));
    Task<void> waker = spawn(wake_then_run_on(std::move(ch.first), kBusy));
    auto delay = testing::run(woken.join());
    ASSERT_TRUE(delay.ok());
    EXPECT_LT(*delay, kBusy / 2) << "round " << round;
    EXPECT_TRUE(testing::run(waker.join()).ok());
  }
}

#if defined(__SANITIZE_THREAD__)
#define KORVA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVA_TSAN 1
#endif
#endif
#if defined(KORVA_TSAN) || defined(__SANITIZE_ADDRESS__)
#define KORVA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVA_SANITIZED 1
#endif
#endif

// A chain of hand-offs between tasks (each works a while, wakes the next,
// then suspends) runs on through the worker's next slot and wakes no
// sleeping worker.
Async<int> echo_back(OneshotReceiver<int> rx) {
  auto v = co_await rx.recv();
  co_return v.ok() ? *v : -1;
}

Async<int> hand_offs(int rounds) {
  int sum = 0;
  for (int i = 0; i < rounds; ++i) {
    // Shorter than the search's period: the hand-offs go on at every look.
    const auto until = Clock::now() + std::chrono::microseconds(20);
    while (Clock::now() < until) {
    }
    auto ch = oneshot<int>();
    Task<int> echo = spawn(echo_back(std::move(ch.second)));
    (void)ch.first.send(1);
    auto r = co_await echo.join();
    sum += r.ok() ? *r : 0;
  }
  co_return sum;
}

TEST(Runtime, AChainOfHandOffsWakesNoSleepingWorker) {
#ifdef KORVA_SANITIZED
  GTEST_SKIP() << "a sanitizer stretches each hand-off past the search's period; the release build counts";
#endif
  if (runtime().worker_count() < 2) GTEST_SKIP() << "needs two workers";
  constexpr int kRounds = 200;
  // The runtime wakes a worker for the chain's start, and may wake one when
  // a worker that took over a task kept waiting, or when a hand-off comes
  // after a search looked and slept (a loaded machine that preempts the
  // chain); never one per hand-off. A chain left undisturbed once in a few
  // tries shows the rule; a wake-up per hand-off fails every try.
  std::uint64_t fewest = ~std::uint64_t{0};
  for (int attempt = 0; attempt < 5 && fewest >= kRounds / 2; ++attempt) {
    const std::uint64_t before = runtime().wakeups();
    auto sum = testing::run(spawn(hand_offs(kRounds)).join());
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(*sum, kRounds);
    fewest = std::min(fewest, runtime().wakeups() - before);
  }
  EXPECT_LT(fewest, std::uint64_t{kRounds / 2}) << "wake-ups in the quietest of five chains of " << kRounds;
}

// A child forked from a process whose runtime runs gets a runtime of its
// own on first use: its blocking calls, tasks, timers and blocking jobs
// complete instead of waiting for threads that did not survive the fork.
[[maybe_unused]] Async<bool> child_work() {
  auto joined = co_await spawn(seven()).join();
  co_await sleep_for(std::chrono::milliseconds(1));
  int blocking = co_await run_blocking([] { return 7; });
  auto bounded = co_await with_timeout(std::chrono::milliseconds(1), sleep_for(std::chrono::hours(1)));
  co_return joined.ok() && *joined == 7 && blocking == 7 && !bounded.ok();
}

TEST(Runtime, AForkedChildBuildsItsOwnRuntime) {
#ifdef KORVA_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after fork";
#else
  ASSERT_TRUE(testing::run(child_work()));  // the parent's runtime is in use
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(done[0]);
    bool ok = false;
    try {
      ok = block_on(child_work()) && runtime().worker_count() == Runtime::process_settings().workers;
    } catch (...) {
    }
    std::_Exit(ok ? 0 : 1);  // closes the pipe
  }
  ::close(done[1]);
  pollfd p{done[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing::kHangLimit).count()));
  ::close(done[0]);
  if (ready == 0) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_NE(ready, 0) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(testing::run(child_work()));  // and the parent's still runs
#endif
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
