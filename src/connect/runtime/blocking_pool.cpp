#include "connect/runtime/blocking_pool.hpp"

#include <cxxabi.h>

#include <utility>

namespace korva::rt {

// `idle` counts the waiting threads that no submit has claimed yet; a submit
// that finds one claims it (idle - 1, notified + 1) and wakes a waiter, which
// consumes the claim. A waiter that times out with no claim pending exits.
// So every submit either claims a thread, starts one, or leaves the job
// queued because the pool is at its cap.
//
// A queued job is claimed when a woken (`notified`) or newly started
// (`starting`) thread will take it: each such thread takes at least one job
// off the queue before it can wait again. Only the queued jobs beyond those
// wait for a thread that nobody has promised them.
struct BlockingPool::Shared {
  explicit Shared(const Settings& s) : settings(s) {}

  Stats stats_locked() const { return Stats{threads, idle, queue.size(), started}; }
  void changed() { stats_cv.notify_all(); }
  std::size_t unclaimed() const {
    const std::size_t claimed = notified + starting + kept;
    return queue.size() > claimed ? queue.size() - claimed : 0;
  }

  // With the lock held: a thread for a queued job nobody has claimed, if one
  // is idle or can be started (if not, a thread that frees up takes it).
  void claim_thread(const std::shared_ptr<Shared>& self) noexcept {
    if (idle > 0) {
      --idle;
      ++notified;
      work_cv.notify_one();
    } else if (threads < settings.max_threads) {
      try {
        start_pool_thread(self);
      } catch (...) {
        // Taken by the next thread that frees up.
      }
    }
  }

  // With the lock held: one more pool thread. Throws std::system_error when
  // none can be created (the counts are then as before).
  void start_pool_thread(const std::shared_ptr<Shared>& self) {
    ++threads;
    ++starting;
    try {
      detail::start_thread(settings.stack_size, [self] { thread_main(self); }, /*detached=*/true);
    } catch (...) {
      --threads;
      --starting;
      throw;
    }
    ++started;
  }

  // With the lock held, for a thread whose job ended it (a forced unwind):
  // the thread is gone, and the jobs nobody will take get a new one.
  void thread_ended_in_job(const std::shared_ptr<Shared>& self) noexcept {
    --threads;
    if (unclaimed() > 0 && threads < settings.max_threads) {
      try {
        start_pool_thread(self);
      } catch (...) {
        // The jobs wait for the next submit or a thread that frees up.
      }
    }
    changed();
  }

  const Settings settings;
  mutable std::mutex mutex;
  std::condition_variable work_cv;
  mutable std::condition_variable stats_cv;
  std::deque<detail::UniqueFunction<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t notified = 0;
  std::size_t starting = 0;
  std::size_t started = 0;
  std::size_t kept = 0;  // queued jobs claimed by the busy threads that kept them (RunNextHere)
  bool shutting_down = false;
};

namespace {

// What a pool thread knows of itself: its pool, whether RunNextHere is
// open, and whether a job is kept for it (one of the queued jobs is claimed
// by this thread, which takes it when its own job is over; under the pool's
// lock). Initial-exec, as the runtime's other per-thread pointers.
struct PoolThread {
  const std::shared_ptr<BlockingPool::Shared>* shared = nullptr;
  BlockingPool::RunNextHere::Watch watch = nullptr;
  bool open = false;
  bool kept_one = false;  // a job was kept since RunNextHere opened
  bool holds = false;     // the kept job's claim is this thread's
};
thread_local PoolThread t_pool_thread __attribute__((tls_model("initial-exec")));

}  // namespace

BlockingPool::RunNextHere::RunNextHere(const BlockingPool& pool, Watch watch) noexcept {
  PoolThread& t = t_pool_thread;
  if (t.shared == nullptr || t.shared->get() != pool.shared_.get() || t.open) return;
  t.open = true;
  t.watch = watch;
  t.kept_one = false;
  opened_ = true;
}

BlockingPool::RunNextHere::~RunNextHere() {
  if (opened_) {
    t_pool_thread.open = false;
    t_pool_thread.watch = nullptr;
  }
}

void BlockingPool::start_kept_job_elsewhere(void* job) noexcept {
  auto* t = static_cast<PoolThread*>(job);
  const std::shared_ptr<Shared>& shared = *t->shared;
  Shared& s = *shared;
  std::lock_guard lock(s.mutex);
  if (!t->holds) return;
  t->holds = false;
  --s.kept;
  s.claim_thread(shared);
  s.changed();
}

namespace {
BlockingPool::Settings normalized(BlockingPool::Settings s) {
  if (s.max_threads == 0) s.max_threads = 1;
  return s;
}
}  // namespace

BlockingPool::BlockingPool(Settings settings)
    : settings_(normalized(settings)), shared_(std::make_shared<Shared>(settings_)) {}

BlockingPool::~BlockingPool() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.shutting_down = true;
  s.work_cv.notify_all();
  s.stats_cv.wait(lock, [&] { return s.threads == 0; });
}

namespace {
// With the pool's lock held: `job` is kept for the calling pool thread.
void keep_here(BlockingPool::Shared& s, PoolThread& t, detail::UniqueFunction<void()> job) {
  s.queue.push_back(std::move(job));
  ++s.kept;
  t.holds = true;
  t.kept_one = true;
  s.changed();
}
}  // namespace

void BlockingPool::submit_next_here(detail::UniqueFunction<void()> job) {
  PoolThread& t = t_pool_thread;
  if (!t.open || t.kept_one || t.shared->get() != shared_.get()) {
    submit(std::move(job));
    return;
  }
  std::lock_guard lock(shared_->mutex);
  keep_here(*shared_, t, std::move(job));
}

void BlockingPool::submit(detail::UniqueFunction<void()> job) {
  if (PoolThread& t = t_pool_thread; t.open && t.watch != nullptr && !t.kept_one && t.shared->get() == shared_.get()) {
    {
      std::lock_guard lock(shared_->mutex);
      keep_here(*shared_, t, std::move(job));
    }
    if (!t.watch(&t)) start_kept_job_elsewhere(&t);
    return;
  }
  Shared& s = *shared_;
  // A job that is not taken is released after the lock: what it owns may
  // submit a job of its own when it goes (a host object's release).
  detail::UniqueFunction<void()> dropped;
  std::lock_guard lock(s.mutex);
  s.queue.push_back(std::move(job));
  if (s.idle > 0) {
    --s.idle;
    ++s.notified;
    s.work_cv.notify_one();
  } else if (s.threads < settings_.max_threads) {
    try {
      s.start_pool_thread(shared_);
    } catch (...) {
      if (s.threads == 0) {  // nobody would ever run it
        dropped = std::move(s.queue.back());
        s.queue.pop_back();
        s.changed();
        throw;
      }
    }
  }
  s.changed();
}

void BlockingPool::submit_keeping_free(detail::UniqueFunction<void()> job, std::size_t keep_free) {
  Shared& s = *shared_;
  {
    detail::UniqueFunction<void()> dropped;  // released after the lock, as in submit
    std::lock_guard lock(s.mutex);
    const std::size_t busy = s.threads - s.idle;
    if (s.unclaimed() == 0 && busy + 1 + keep_free <= settings_.max_threads) {
      s.queue.push_back(std::move(job));
      if (s.idle > 0) {
        --s.idle;
        ++s.notified;
        s.work_cv.notify_one();
      } else {
        try {
          s.start_pool_thread(shared_);
        } catch (...) {
          dropped = std::move(s.queue.back());
          s.queue.pop_back();
          s.changed();
          throw;
        }
      }
      s.changed();
      return;
    }
    ++s.started;  // taken back below if the thread cannot be created
    s.changed();
  }
  try {
    detail::start_thread(
        settings_.stack_size,
        [job = std::move(job)]() mutable {
          try {
            job();
          } catch (const abi::__forced_unwind&) {
            throw;  // the thread is being ended: let it end
          } catch (...) {
            // Ends only this job.
          }
        },
        /*detached=*/true);
  } catch (...) {
    std::lock_guard lock(s.mutex);
    --s.started;
    s.changed();
    throw;
  }
}

BlockingPool::Stats BlockingPool::stats() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stats_locked();
}

bool BlockingPool::wait_for(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds limit) const {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  return s.stats_cv.wait_for(lock, limit, [&] { return pred(s.stats_locked()); });
}

void BlockingPool::lock_for_fork() noexcept { shared_->mutex.lock(); }
void BlockingPool::unlock_after_fork() noexcept { shared_->mutex.unlock(); }

void BlockingPool::thread_main(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  PoolThread& self = t_pool_thread;
  self = PoolThread{&shared};
  std::unique_lock lock(s.mutex);
  --s.starting;
  for (;;) {
    while (!s.queue.empty()) {
      {
        detail::UniqueFunction<void()> job = std::move(s.queue.front());
        s.queue.pop_front();
        s.changed();
        lock.unlock();
        try {
          job();
        } catch (const abi::__forced_unwind&) {
          // A host ended this thread inside the job: the thread goes, the
          // pool goes on. The job is released by the unwind, unlocked.
          lock.lock();
          if (self.holds) {
            // Not run here after all: for an idle thread or the one
            // started below.
            self.holds = false;
            --s.kept;
            if (s.idle > 0) {
              --s.idle;
              ++s.notified;
              s.work_cv.notify_one();
            }
          }
          self = PoolThread{};
          s.thread_ended_in_job(shared);
          lock.unlock();
          throw;
        } catch (...) {
          // Ends only this job.
        }
      }  // the job (and what it owns) is released before the lock is retaken
      lock.lock();
      if (self.holds) {
        // The job kept for this thread runs next here (the queue's first
        // job, whichever it is: one job for one claim).
        self.holds = false;
        --s.kept;
      }
    }
    if (s.shutting_down) break;

    ++s.idle;
    s.changed();
    const auto deadline = std::chrono::steady_clock::now() + s.settings.idle_timeout;
    bool exit = false;
    for (;;) {
      if (s.notified > 0) {  // claimed by a submit (which took us off `idle`)
        --s.notified;
        break;
      }
      if (s.shutting_down) {
        --s.idle;
        break;
      }
      if (s.work_cv.wait_until(lock, deadline) == std::cv_status::timeout && s.notified == 0) {
        --s.idle;
        exit = true;
        break;
      }
    }
    if (exit) break;
  }
  --s.threads;
  s.changed();
  lock.unlock();
  self = PoolThread{};
}

}  // namespace korva::rt
