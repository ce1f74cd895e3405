// The process-wide runtime: the worker threads that run tasks, the timers,
// and the blocking pool.
//
// There is one, built by the first call of rt::runtime() (concurrent first
// callers wait for that one build; a build that fails is a fault of that
// call, and the next call tries again) and never destroyed: its threads live
// until the process exits. Nothing is built when the library is loaded.
//
// Settings: one worker per available processor (rt::available_processors),
// or the count in the environment variable KORVA_RT_WORKERS when it holds a
// whole number from 1 to 1024 (any other value is ignored, with one line on
// standard error); each worker has a 2 MiB stack. The blocking pool holds at
// most 512 threads besides the workers, queues jobs first-in first-out
// beyond that, lets a thread idle for 10 s exit, and gives each a 2 MiB
// stack. The runtime names no thread and installs no hooks but its fork
// handlers.
//
// Scheduling: a task woken by code running on a worker goes to that worker's
// one-task "next" slot and runs as soon as the current task suspends, which
// makes a hand-off between two tasks cost no thread wake-up; a chain of such
// hand-offs yields to the shared queue after a few steps. A hand-off wakes
// one sleeping worker to search, unless one already searches (two when the
// first has slept a while: such a thread often takes far longer than one
// wake-up to run again; the first to run searches): the searcher takes a
// task that is still waiting in a slot when it gets there (its waker runs
// on), so such a task waits about one wake-up while a worker is idle, and
// then wakes another searcher if more wait. While hand-offs go on but none
// waits (a chain, each task run as soon as its waker suspends), the
// searcher looks again every 100 us instead of being woken for each, so the
// chain wakes nobody (a task there waits at most about 200 us); after a look
// that sees nothing going on it sleeps. A task woken by the result of a
// blocking job takes its next step on the pool thread that ran the job
// (detail::Arrival) while the pool has threads to spare and a worker sleeps
// whose seat it can take (below). The job that this task itself submits in
// that step (it awaits it there, so the step ends right after) runs next on
// that thread (BlockingPool::RunNextHere); the first other job it submits
// (a task started inline with spawn_now, a direct submit) is kept there too
// but watched by the search, which starts it elsewhere if the step has not
// ended by its next look but one (a wake-up and a search period at most),
// so no job is held for a step that blocks or runs on. Such a step may block
// like any pool thread, but must not block_on (a fault, as on a worker).
// Every other wake goes through the shared first-in first-out queue and
// wakes one sleeper. One sleeping worker watches the timers and wakes at
// the earliest deadline; a new earliest timer wakes it (one worker) early
// only when its wait would otherwise end too late.
//
// Worker count: KORVA_RT_WORKERS bounds the task steps that run at once,
// those on pool threads included. A step taken on a pool thread holds the
// seat of a sleeping worker, and a worker does not run tasks while every
// seat is taken (it may still fire timers and search; what it finds waits
// in the queue for a seat). Blocking jobs (host callbacks) hold no seat.
//
// Fork: a child forked from a process that used the runtime has none of its
// threads. Its first use of the runtime builds a new one there (the
// runtime's locks are held across fork, so the copies the child gets are
// consistent). Tasks, timers and blocking jobs of the parent do not carry
// over: a child must not wait for work that the parent started.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "connect/runtime/blocking_pool.hpp"
#include "connect/runtime/task_core.hpp"
#include "connect/runtime/unique_function.hpp"

namespace korva::rt {

namespace detail {
class RuntimeCore;
}

// All time-outs use the monotonic clock.
using Clock = std::chrono::steady_clock;

class Runtime {
 public:
  struct Settings {
    std::size_t workers = 1;
    std::size_t stack_size = detail::kThreadStackSize;
    BlockingPool::Settings blocking{};
  };
  // The settings of the process runtime.
  static Settings process_settings();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_count() const noexcept;
  BlockingPool& blocking_pool() noexcept;
  // True on the runtime's worker threads.
  static bool on_worker_thread() noexcept;
  // How many times a sleeping worker was woken for work or for the timers
  // so far (its own time-outs not counted). For tests and diagnostics.
  std::uint64_t wakeups() const noexcept;

  // Internal: where spawned tasks run, and the timers.
  detail::Executor& executor() noexcept;
  detail::RuntimeCore& core() noexcept { return *core_; }

 private:
  friend Runtime& runtime();
  explicit Runtime(const Settings& settings);
  ~Runtime();

  std::unique_ptr<detail::RuntimeCore> core_;
};

// The process runtime, built on first use.
Runtime& runtime();

// The environment variable that overrides the worker count.
inline constexpr const char* kWorkersVariable = "KORVA_RT_WORKERS";

namespace detail {

// The one instance made by `make` (which returns an owning pointer) on the
// first call that succeeds; it is never destroyed. Concurrent first callers
// wait; when `make` throws, the call fails and the next call tries again.
template <class Make>
auto& built_once(Make make) {
  static auto* const instance = make();
  return *instance;
}

inline constexpr std::size_t kMaxWorkers = 1024;
// A worker count written in the override: a whole number from 1 to
// kMaxWorkers, nothing else.
std::optional<std::size_t> parse_worker_count(std::string_view text);

struct TimerKey {
  Clock::time_point at;
  std::uint64_t seq = 0;
  auto operator<=>(const TimerKey&) const = default;
};

// Around the delivery of a blocking job's result, on the thread of `pool`
// that ran it: the runtime task that the delivery wakes is kept here
// instead of waking a worker, and run() runs its next step on this thread
// (a host's block_on task is woken on its own thread as always). Only
// while the pool has a thread to spare for the next host call, and a worker
// sleeps whose seat the step takes (see the header note); otherwise the task
// goes to the workers.
class Arrival {
 public:
  explicit Arrival(const BlockingPool& pool) noexcept;
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;
  ~Arrival();
  void run() noexcept;

 private:
  friend class RuntimeCore;
  friend bool watch_kept_job(void* job) noexcept;
  TaskCore* task_ = nullptr;
  bool active_ = false;
  // While its step runs (under the runtime's lock): the other such steps,
  // and a job kept for this thread that the search watches.
  Arrival* prev_ = nullptr;
  Arrival* next_ = nullptr;
  void* kept_ = nullptr;
  bool kept_seen_ = false;
};

// True while a task's step runs on a pool thread (Arrival::run): a thread
// that must not sleep on a task, as a worker.
bool on_pool_step() noexcept;
// Given to BlockingPool::RunNextHere by run_blocking: a job kept for this
// thread, submitted while the step may run on, is watched by the workers'
// search, which starts it elsewhere (BlockingPool::start_kept_job_elsewhere)
// if it is still kept a search period after the search saw it. False when
// nobody can watch it: then it starts elsewhere at once.
bool watch_kept_job(void* job) noexcept;

// Runs `action` on a worker once `at` has come, unless cancelled first.
// Actions must be short and must not block.
TimerKey add_timer(Clock::time_point at, UniqueFunction<void()> action);
// Cancels a timer whose action has not started; true when it was pending.
bool cancel_timer(const TimerKey& key) noexcept;

}  // namespace detail
}  // namespace korva::rt
