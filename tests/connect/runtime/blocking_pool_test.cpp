#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "connect/runtime/os_thread.hpp"
#include "connect/runtime/testing.hpp"

namespace korva::rt {
namespace {

using namespace std::chrono_literals;
using Stats = BlockingPool::Stats;

// A failure limit for the pool's state to be reached; never a wait that
// passes by itself.
constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(testing::kHangLimit);

BlockingPool::Settings settings(std::size_t max_threads, std::chrono::milliseconds idle) {
  BlockingPool::Settings s;
  s.max_threads = max_threads;
  s.idle_timeout = idle;
  return s;
}

// The ids of started jobs, in start order.
class StartLog {
 public:
  void add(int id) {
    std::lock_guard lock(m_);
    ids_.push_back(id);
    cv_.notify_all();
  }
  // The log once it holds `n` ids (or whatever it holds at the failure limit).
  std::vector<int> when(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, kLimit, [&] { return ids_.size() >= n; });
    return ids_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> ids_;
};

// A long-waiting job never takes the last free thread of the cap: beyond
// that it runs on a thread of its own, and ordinary jobs still start.
TEST(BlockingPool, JobsKeepingAThreadFreeRunOutsideTheCapWhenItIsNearlyFull) {
  // Threads outside the cap are not waited for by the pool: the jobs own
  // what they use.
  struct Shared {
    StartLog log;
    testing::Gate gate;
  };
  auto shared = std::make_shared<Shared>();
  BlockingPool pool(settings(2, 1h));
  for (int id = 1; id <= 3; ++id) {
    pool.submit_keeping_free(
        [shared, id] {
          shared->log.add(id);
          shared->gate.wait();
        },
        1);
  }
  EXPECT_EQ(shared->log.when(3).size(), 3u);  // all three wait at once
  EXPECT_EQ(pool.stats().threads, 1u);
  pool.submit([shared] { shared->log.add(4); });
  EXPECT_EQ(shared->log.when(4).size(), 4u);  // the cap's second thread is still free
  EXPECT_EQ(pool.stats().queued, 0u);
  shared->gate.open();
}

// Queued jobs that a woken thread will take are not waiting for a thread:
// a long-waiting job submitted beside them takes a free thread of the cap,
// so a pool that has enough idle threads starts none.
TEST(BlockingPool, JobsKeepingAThreadFreeTakeIdleThreadsWhileClaimedJobsAreQueued) {
  BlockingPool pool(settings(8, 1h));
  auto meet = std::make_shared<std::barrier<>>(2);
  for (int i = 0; i < 2; ++i) pool.submit([meet] { meet->arrive_and_wait(); });
  ASSERT_TRUE(pool.wait_for([](const Stats& s) { return s.idle == 2 && s.queued == 0; }, kLimit));
  ASSERT_EQ(pool.stats().started, 2u);
  auto log = std::make_shared<StartLog>();  // outlives a job run outside the cap
  for (int round = 0; round < 100; ++round) {
    pool.submit([log] { log->add(1); });
    pool.submit_keeping_free([log] { log->add(2); }, 1);
    ASSERT_EQ(log->when(2 * (round + 1)).size(), 2u * (round + 1));
    ASSERT_TRUE(pool.wait_for([](const Stats& s) { return s.idle == 2 && s.queued == 0; }, kLimit));
  }
  EXPECT_EQ(pool.stats().started, 2u);
}

// A host that ends the thread inside its callback (pthread_exit) ends only
// that thread: the unwind passes, the pool counts the thread as gone and
// starts another for the jobs queued behind, and a waiter gets a fault.
TEST(BlockingPool, AJobWhoseThreadIsEndedEndsOnlyThatThread) {
  auto log = std::make_shared<StartLog>();
  auto gate = std::make_shared<testing::Gate>();
  BlockingPool pool(settings(1, 1h));
  pool.submit([gate] {
    gate->wait();
    pthread_exit(nullptr);
  });
  pool.submit([log] { log->add(1); });  // queued: the cap is reached
  gate->open();
  EXPECT_EQ(log->when(1).size(), 1u);
  ASSERT_TRUE(pool.wait_for([](const Stats& s) { return s.threads == 1 && s.idle == 1; }, kLimit));
  EXPECT_EQ(pool.stats().started, 2u);

  // Outside the cap (the cap's one thread is never taken by such a job).
  pool.submit_keeping_free([] { pthread_exit(nullptr); }, 1);
  pool.submit_keeping_free([log] { log->add(2); }, 1);
  EXPECT_EQ(log->when(2).size(), 2u);

  try {
    testing::run(run_blocking(pool, []() -> int { pthread_exit(nullptr); }));
    ADD_FAILURE() << "no fault";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "blocking job's thread ended before the job returned");
  }
  EXPECT_EQ(testing::run(run_blocking(pool, [] { return 7; })), 7);
  ASSERT_TRUE(pool.wait_for([](const Stats& s) { return s.threads == 1 && s.idle == 1; }, kLimit));
}

TEST(BlockingPool, JobsBeyondTheCapWaitInArrivalOrder) {
  StartLog log;
  testing::Gate gates[7];
  BlockingPool pool(settings(2, 1h));  // destroyed first: its jobs use the gates
  for (int id = 1; id <= 6; ++id) {
    pool.submit([&, id] {
      log.add(id);
      gates[id].wait();
    });
    if (id <= 2) {
      EXPECT_EQ(log.when(static_cast<std::size_t>(id)).size(), static_cast<std::size_t>(id));  // one at a time
    }
  }
  EXPECT_EQ(pool.stats().threads, 2u);  // at the cap
  EXPECT_EQ(pool.stats().queued, 4u);
  // Each freed thread takes the oldest queued job.
  gates[1].open();
  EXPECT_EQ(log.when(3), (std::vector<int>{1, 2, 3}));
  gates[3].open();
  EXPECT_EQ(log.when(4), (std::vector<int>{1, 2, 3, 4}));
  gates[2].open();
  EXPECT_EQ(log.when(5), (std::vector<int>{1, 2, 3, 4, 5}));
  gates[4].open();
  EXPECT_EQ(log.when(6), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  gates[5].open();
  gates[6].open();
}

TEST(BlockingPool, AnIdleThreadExitsAfterItsTimeout) {
  BlockingPool pool(settings(4, 20ms));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) pool.submit([&] { ran.fetch_add(1); });
  ASSERT_TRUE(pool.wait_for([](const Stats& s) { return s.threads == 0; }, kLimit));
  EXPECT_EQ(ran.load(), 3);
  pool.submit([&] { ran.fetch_add(1); });  // a new thread after the exit
  ASSERT_TRUE(pool.wait_for([](const Stats& s) { return s.threads == 0; }, kLimit));
  EXPECT_EQ(ran.load(), 4);
}

TEST(BlockingPool, AnIdleThreadIsReused) {
  BlockingPool pool(settings(8, 1h));
  std::mutex m;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    pool.submit([&] {
      std::lock_guard lock(m);
      ids.push_back(std::this_thread::get_id());
    });
    ASSERT_TRUE(pool.wait_for([](const Stats& s) { return s.idle == 1 && s.queued == 0; }, kLimit));
  }
  EXPECT_EQ(pool.stats().threads, 1u);
  std::lock_guard lock(m);
  for (auto id : ids) EXPECT_EQ(id, ids.front());
}

// Jobs that must run at the same time (each waits for the others) get
// threads of their own while the pool is below its cap, also when idle
// threads are about to take work.
TEST(BlockingPool, ConcurrentJobsEachGetAThread) {
  BlockingPool pool(settings(16, 1h));
  for (int round = 0; round < 50; ++round) {
    const int n = 2 + round % 6;
    auto meet = std::make_shared<std::barrier<>>(n);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < n; ++i) {
      pool.submit([meet, done] {
        meet->arrive_and_wait();
        done->fetch_add(1);
      });
    }
    ASSERT_TRUE(pool.wait_for([&](const Stats& s) { return s.queued == 0 && done->load() == n; }, kLimit)) << round;
  }
}

TEST(BlockingPool, AFaultEndsOnlyItsJob) {
  BlockingPool pool(settings(1, 1h));
  std::atomic<int> ran{0};
  pool.submit([] { throw std::runtime_error("job fault"); });
  pool.submit([&] { ran.fetch_add(1); });
  ASSERT_TRUE(pool.wait_for([&](const Stats& s) { return s.idle == 1 && ran.load() == 1; }, kLimit));
  EXPECT_EQ(pool.stats().threads, 1u);
}

// A job that no thread can take is dropped by submit, after the pool's lock
// is let go: what the job owns may submit to the same pool as it goes (a
// host object's release does), and that submit fails in turn instead of
// finding the lock held. Threads that cannot be created: a stack larger than
// the address space.
TEST(BlockingPool, AJobNoThreadCanTakeIsDroppedOutsideTheLock) {
  BlockingPool::Settings s = settings(2, 1h);
  s.stack_size = std::size_t{1} << 50;
  auto* pool = new BlockingPool(s);  // leaked when the drop finds the lock held
  struct SubmitsWhenDropped {
    SubmitsWhenDropped(BlockingPool* p, std::shared_ptr<std::atomic<int>> r) : pool(p), refused(std::move(r)) {}
    SubmitsWhenDropped(const SubmitsWhenDropped&) = delete;
    SubmitsWhenDropped& operator=(const SubmitsWhenDropped&) = delete;
    BlockingPool* pool;
    std::shared_ptr<std::atomic<int>> refused;
    ~SubmitsWhenDropped() {
      try {
        pool->submit([] {});
      } catch (const std::system_error&) {
        refused->fetch_add(1);
      }
    }
  };
  for (bool keeping_free : {false, true}) {
    SCOPED_TRACE(keeping_free);
    auto refused = std::make_shared<std::atomic<int>>(0);
    auto owner = std::make_shared<SubmitsWhenDropped>(pool, refused);
    std::promise<bool> done;
    auto finished = done.get_future();
    std::thread([pool, keeping_free, owner = std::move(owner), done = std::move(done)]() mutable {
      bool thrown = false;
      try {
        auto job = [owner = std::move(owner)] {};
        if (keeping_free) {
          pool->submit_keeping_free(std::move(job), 1);
        } else {
          pool->submit(std::move(job));
        }
      } catch (const std::system_error&) {
        thrown = true;
      }
      done.set_value(thrown);
    }).detach();
    ASSERT_EQ(finished.wait_for(kLimit), std::future_status::ready) << "the dropped job's submit found the lock held";
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(refused->load(), 1);
  }
  EXPECT_EQ(pool->stats().threads, 0u);
  delete pool;
}

// An unusual size, so that no stack cached by the C library from an earlier
// thread (it reuses one up to four times larger) can stand in for it.
TEST(BlockingPool, ThreadsHaveTheConfiguredStack) {
  BlockingPool::Settings s = settings(2, 1h);
  s.stack_size = std::size_t{40} << 20;
  BlockingPool pool(s);
  std::atomic<std::size_t> seen{0};
  pool.submit([&] { seen = detail::current_thread_stack_size(); });
  ASSERT_TRUE(pool.wait_for([&](const Stats&) { return seen.load() != 0; }, kLimit));
  EXPECT_EQ(seen.load(), std::size_t{40} << 20);
}

TEST(BlockingPool, DestructionLetsQueuedJobsFinish) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(settings(1, 1h));
    for (int i = 0; i < 20; ++i) pool.submit([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 20);
}

// run_blocking on the process pool.

Async<int> blocking_value() { co_return co_await run_blocking([] { return 6 * 7; }); }
Async<void> blocking_void(std::shared_ptr<std::atomic<int>> n) {
  // Built before the co_await: g++ 12 destroys the captures of a lambda
  // temporary inside a co_await operand twice.
  auto job = run_blocking([n] { n->fetch_add(1); });
  co_await std::move(job);
}

TEST(RunBlocking, ValueVoidAndFault) {
  EXPECT_EQ(testing::run(blocking_value()), 42);
  auto n = std::make_shared<std::atomic<int>>(0);
  testing::run(blocking_void(n));
  EXPECT_EQ(n->load(), 1);
  try {
    testing::run(run_blocking([]() -> int { throw std::runtime_error("callback failed"); }));
    FAIL() << "no fault";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "callback failed");
  }
}

TEST(RunBlocking, RunsOnAPoolThread) {
  const auto me = std::this_thread::get_id();
  auto id = testing::run(run_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_NE(id, me);
  EXPECT_FALSE(testing::run(run_blocking([] { return Runtime::on_worker_thread(); })));
}

// A task on the workers that awaits a job takes its next step on the pool
// thread that ran the job (no worker is woken for it), unless that would
// leave the pool no thread for the next job: then a worker runs it.
Async<bool> continues_where_the_job_ran(BlockingPool* pool) {
  auto job = run_blocking(*pool, [] {
    // Long enough for the task to be waiting when the result comes (a result
    // there before the wait is taken without any hand-off).
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return std::this_thread::get_id();
  });
  const std::thread::id job_thread = co_await std::move(job);
  co_return std::this_thread::get_id() == job_thread && !Runtime::on_worker_thread();
}

TEST(RunBlocking, TheAwaitingTaskGoesOnWhereTheJobRanWhileThePoolHasThreadsToSpare) {
  BlockingPool roomy(BlockingPool::Settings{4, std::chrono::milliseconds(1000)});
  BlockingPool single(BlockingPool::Settings{1, std::chrono::milliseconds(1000)});
  for (int round = 0; round < 2; ++round) {
    auto here = testing::run(spawn(continues_where_the_job_ran(&roomy)).join());
    ASSERT_TRUE(here.ok());
    EXPECT_TRUE(*here) << "round " << round;
    auto moved = testing::run(spawn(continues_where_the_job_ran(&single)).join());
    ASSERT_TRUE(moved.ok());
    EXPECT_FALSE(*moved) << "round " << round;
  }
}

// The job that such a step submits next runs on that same thread once the
// step is over: no other thread is woken or started for it. A job that
// submits a job itself and waits for it is not kept waiting for itself.
Async<bool> next_job_runs_where_the_last_ran(BlockingPool* pool) {
  auto first = run_blocking(*pool, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the task waits when it ends
    return std::this_thread::get_id();
  });
  const std::thread::id first_thread = co_await std::move(first);
  auto second = run_blocking(*pool, [pool] {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    pool->submit([done] { done->set_value(); });
    return std::make_pair(std::this_thread::get_id(), ran.wait_for(kLimit) == std::future_status::ready);
  });
  const auto [second_thread, inner_ran] = co_await std::move(second);
  co_return first_thread == second_thread && inner_ran;
}

TEST(RunBlocking, AJobSubmittedWhereAJobsResultWasTakenRunsNextOnThatThread) {
  BlockingPool roomy(BlockingPool::Settings{4, std::chrono::milliseconds(1000)});
  auto same = testing::run(spawn(next_job_runs_where_the_last_ran(&roomy)).join());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
  EXPECT_EQ(roomy.stats().started, 2u);  // the second for the inner job only
}

// A step that runs on a pool thread (after a job's result) may block, as a
// host thread may; what it waits for never waits for it. Each case runs
// `step` in the step after a job (on the process pool, so that a step that
// hangs is not waited for when the test ends) and tells whether the step
// ran on the job's thread.
struct StepOutcome {
  bool on_the_jobs_thread = false;
  std::string result;
};

Async<StepOutcome> step_after_a_job(std::string (*step)()) {
  auto job = run_blocking([] {
    std::this_thread::sleep_for(50ms);  // the task waits when it ends
    return std::this_thread::get_id();
  });
  const std::thread::id job_thread = co_await std::move(job);
  const bool here = std::this_thread::get_id() == job_thread && !Runtime::on_worker_thread();
  co_return StepOutcome{here, step()};
}

std::string block_on_a_job() {
  try {
    return "returned " + std::to_string(block_on(run_blocking([] { return 1; })));
  } catch (const std::logic_error& e) {
    return e.what();
  }
}

std::string wait_for_a_submitted_job() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  runtime().blocking_pool().submit([done] { done->set_value(); });
  return ran.wait_for(5s) == std::future_status::ready ? "ran" : "never ran within 5 s";
}

// Starts a job (kept for this thread) and computes for 200 ms before
// joining it: the job starts meanwhile on another thread.
std::string run_on_after_starting_a_job() {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto job = run_blocking([started] { started->store(true); });
  (void)spawn_now(std::move(job));  // runs on, detached
  const auto until = Clock::now() + 200ms;
  bool while_computing = false;
  while (Clock::now() < until) while_computing = while_computing || started->load();
  return while_computing ? "started while the step ran" : "started after the step";
}

TEST(RunBlocking, AStepOnAPoolThreadMayBlockButNotOnATask) {
  struct Case {
    const char* name;
    std::string (*step)();
    const char* expected;
  };
  const Case cases[] = {
      {"block_on", &block_on_a_job, "block_on called on a runtime worker thread"},
      {"a future of a submitted job", &wait_for_a_submitted_job, "ran"},
      {"a step that runs on", &run_on_after_starting_a_job, "started while the step ran"},
  };
  for (const Case& c : cases) {
    auto out = block_on(with_timeout(10s, spawn(step_after_a_job(c.step)).join()));
    ASSERT_TRUE(out.ok()) << c.name << ": hung";
    ASSERT_TRUE(out->ok()) << c.name;
    EXPECT_TRUE((*out)->on_the_jobs_thread) << c.name << ": the step ran elsewhere";
    EXPECT_EQ((*out)->result, c.expected) << c.name;
  }
}

// A step on a pool thread that waits synchronously for a job it submitted
// (kept for its thread, watched by the search) gets that job started
// elsewhere also while timers keep falling due: another task sleeps 50 to
// 300 us at a time, so a searcher often wakes to a due timer, fires it and
// passes the search on with no worker asleep to take it. Each worker count
// runs in a child process (the count is read when the runtime is built),
// the rounds on a thread of their own: a round that never ends fails the
// test at the hang limit.
Async<void> sleep_in_a_loop(std::shared_ptr<std::atomic<bool>> stop) {
  std::minstd_rand random(1);
  while (!stop->load()) co_await sleep_for(std::chrono::microseconds(50 + random() % 251));
}

Async<void> wait_in_steps_for_submitted_jobs(int rounds, std::shared_ptr<std::atomic<int>> round) {
  for (int i = 1; i <= rounds; ++i) {
    round->store(i);
    auto job = run_blocking([] {});
    co_await std::move(job);  // the next step mostly runs on the job's thread
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    runtime().blocking_pool().submit([done] { done->set_value(); });
    ran.wait();
  }
}

TEST(RunBlocking, AStepWaitingForAJobItSubmittedGetsItWhileTimersFallDue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kRounds = 2000;
  for (const char* workers : {"1", "2"}) {
    EXPECT_EXIT(
        {
          ::setenv(kWorkersVariable, workers, 1);
          auto round = std::make_shared<std::atomic<int>>(0);
          std::promise<bool> finished;
          std::future<bool> rounds_done = finished.get_future();
          std::thread([round, finished = std::move(finished)]() mutable {
            auto stop = std::make_shared<std::atomic<bool>>(false);
            Task<void> sleeper = spawn(sleep_in_a_loop(stop));
            const bool ok = block_on(spawn(wait_in_steps_for_submitted_jobs(kRounds, round)).join()).ok();
            stop->store(true);
            finished.set_value(ok && block_on(sleeper.join()).ok());
          }).detach();
          if (rounds_done.wait_for(testing::kHangLimit) != std::future_status::ready) {
            std::fprintf(stderr, "hung in round %d of %d with %s worker(s)\n", round->load(), kRounds, workers);
            std::_Exit(1);
          }
          std::_Exit(rounds_done.get() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << workers << " worker(s)";
  }
}

// Steps on pool threads take the seats of sleeping workers: no more steps
// run at once than there are workers.
Async<void> compute_after_a_job(std::shared_ptr<testing::Gate> gate, std::shared_ptr<std::atomic<int>> running,
                                std::shared_ptr<std::atomic<int>> most) {
  auto job = run_blocking([gate] { gate->wait(); });
  co_await std::move(job);
  const int now = running->fetch_add(1) + 1;
  int seen = most->load();
  while (now > seen && !most->compare_exchange_weak(seen, now)) {
  }
  const auto until = Clock::now() + 30ms;
  while (Clock::now() < until) {
  }
  running->fetch_sub(1);
}

TEST(RunBlocking, StepsOnPoolThreadsCountAgainstTheWorkers) {
  const int workers = static_cast<int>(runtime().worker_count());
  auto gate = std::make_shared<testing::Gate>();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 2 * workers + 2; ++i) tasks.push_back(spawn(compute_after_a_job(gate, running, most)));
  // Every task waits for its job before the jobs end together.
  ASSERT_TRUE(runtime().blocking_pool().wait_for(
      [&](const Stats& s) { return s.threads - s.idle >= static_cast<std::size_t>(2 * workers + 2); }, kLimit));
  gate->open();
  for (auto& t : tasks) EXPECT_TRUE(testing::run(t.join()).ok());
  EXPECT_GE(most->load(), 1);
  EXPECT_LE(most->load(), workers);
}

Async<int> receive(OneshotReceiver<int> rx) {
  auto r = co_await rx.recv();
  co_return r.ok() ? *r : -1;
}

// A result whose release is observable.
struct Tracked {
  std::shared_ptr<std::atomic<int>> released;
  explicit Tracked(std::shared_ptr<std::atomic<int>> r) : released(std::move(r)) {}
  Tracked(Tracked&& o) noexcept : released(std::move(o.released)) {}
  ~Tracked() {
    if (released) released->fetch_add(1);
  }
};

TEST(RunBlocking, AnAbortedWaiterLeavesTheJobToFinishAndDropsItsResult) {
  auto gate = std::make_shared<testing::Gate>();
  auto released = std::make_shared<std::atomic<int>>(0);
  auto finished = oneshot<int>();
  Task<Tracked> t = spawn_now(run_blocking([gate, released, tx = finished.first]() mutable {
    gate->wait();
    Tracked result(released);
    (void)tx.send(1);
    return result;
  }));
  t.abort();
  EXPECT_EQ(testing::run(t.join()).error().kind, JoinError::Aborted);
  EXPECT_EQ(released->load(), 0);  // the job is still running
  gate->open();
  EXPECT_EQ(testing::run(receive(std::move(finished.second))), 1);
  ASSERT_TRUE(runtime().blocking_pool().wait_for([&](const Stats&) { return released->load() == 1; }, kLimit));
}

}  // namespace
}  // namespace korva::rt
