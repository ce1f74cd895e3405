// BlockingPool: the threads on which blocking work runs (every host
// callback), so that it never occupies a runtime worker.
//
// - Threads are created on demand, up to `max_threads`; a job submitted
//   while that many are busy waits in a first-in first-out queue.
// - A thread that has been idle for `idle_timeout` exits.
// - Each thread gets a stack of `stack_size` bytes.
// - A job's fault (exception) is caught and ends only that job; callers that
//   need the outcome capture it themselves (rt::run_blocking does).
// - A job whose thread is ended inside it (a host callback that calls
//   pthread_exit) ends that thread only: the unwind passes through, the pool
//   counts the thread as gone and starts another for jobs left waiting.
// The process-wide pool belongs to the runtime (rt::runtime().blocking_pool())
// and is never destroyed; tests build their own with other settings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "connect/runtime/os_thread.hpp"
#include "connect/runtime/unique_function.hpp"

namespace korva::rt {

class BlockingPool {
 public:
  struct Settings {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout{10'000};
    std::size_t stack_size = detail::kThreadStackSize;
  };
  // A snapshot for diagnostics and tests.
  struct Stats {
    std::size_t threads = 0;  // alive, busy or idle
    std::size_t idle = 0;     // waiting for work
    std::size_t queued = 0;   // jobs not yet started
    std::size_t started = 0;  // threads started so far, those outside the cap included
  };

  struct Shared;  // internal: what the pool's threads share

  explicit BlockingPool(Settings settings);
  // Lets the queued and running jobs finish, then waits until every thread
  // has exited.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it starts at once on an idle or new thread, or waits for a
  // free thread when the pool is at its cap. Throws std::system_error when
  // no thread exists and none can be created (the job is then dropped).
  void submit(detail::UniqueFunction<void()> job);
  // For a job that may wait for a long time on what other pool jobs produce
  // (a host transport's receive): it takes a pool thread only while that
  // leaves at least `keep_free` of the cap for other jobs; otherwise it runs
  // at once on a thread of its own, outside the cap, which ends with the
  // job. So such jobs can never hold every pool thread while the jobs they
  // wait for sit in the queue. Throws std::system_error when no thread can
  // be created (the job is then dropped).
  void submit_keeping_free(detail::UniqueFunction<void()> job, std::size_t keep_free);

  // Open on one of this pool's threads, between the end of a job and the
  // return of that thread to the pool, while it runs a task's step (see
  // run_blocking): the first job that the step submits is kept for this
  // thread, to run on it once the current job is over, instead of waking
  // another thread for it. A job given to submit_next_here is kept as it
  // is (the step ends right after it); one given to submit only with a
  // `watch`, which is told of it and makes sure it starts elsewhere
  // (start_kept_job_elsewhere) if the step blocks or runs on; when `watch`
  // returns false, it starts elsewhere at once. On any other thread it does
  // nothing. Never open it around host code.
  class RunNextHere {
   public:
    using Watch = bool (*)(void* job) noexcept;
    explicit RunNextHere(const BlockingPool& pool, Watch watch = nullptr) noexcept;
    RunNextHere(const RunNextHere&) = delete;
    RunNextHere& operator=(const RunNextHere&) = delete;
    ~RunNextHere();

   private:
    bool opened_ = false;
  };
  // submit, except inside a RunNextHere on this pool's thread (its first
  // such job): for a job after which the calling step ends at once, without
  // blocking or running on (the job waits for that end). run_blocking uses
  // it for a job that the awaiting task itself submits.
  void submit_next_here(detail::UniqueFunction<void()> job);
  // Lets a job kept for its thread (what `watch` was told of) start on
  // another thread; nothing when it has been taken already. Only while the
  // step that kept it runs.
  static void start_kept_job_elsewhere(void* job) noexcept;

  const Settings& settings() const noexcept { return settings_; }
  Stats stats() const;
  // Waits until `pred` holds for the pool's stats (re-checked whenever they
  // change) or `limit` has passed; returns whether it holds.
  bool wait_for(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds limit) const;

  // Hold the pool's lock across fork (the runtime's fork handlers).
  void lock_for_fork() noexcept;
  void unlock_after_fork() noexcept;

 private:
  static void thread_main(const std::shared_ptr<Shared>& shared);

  Settings settings_;
  std::shared_ptr<Shared> shared_;  // also owned by every pool thread
};

}  // namespace korva::rt
